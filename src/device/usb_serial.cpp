// Reading the serial attribute of the device at a port from sysfs.
#include "device/usb_serial.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "device/sysfs_dir.h"

bool read_usb_serial(const usb_port &port, char (&serial)[usb_serial_bytes])
{
    if (port.levels == 0)
        return false;
    char name[port_text_bytes], path[256];
    format_port(port, name);
    snprintf(path, sizeof path, "%s/%s/serial", usb_sysfs_dir(), name);
    // Never blocks, never follows: the attribute is a plain file of the kernel's.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t n = read(fd, serial, sizeof serial - 1);
    close(fd);
    if (n < 0)
        return false;
    serial[n] = '\0';
    size_t len = strlen(serial);
    if (len > 0 && serial[len - 1] == '\n')
        serial[len - 1] = '\0';
    return true;
}
