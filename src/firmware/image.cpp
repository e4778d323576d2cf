// The image and read-back buffers, fixed for the life of the process so that
// an update allocates nothing.
#include "firmware/image.h"

uint8_t snd_buf[image_buf_bytes];
uint8_t rcv_buf[image_buf_bytes];
