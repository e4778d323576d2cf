// The identity walk of the modes that carry an image, the update and the
// verify: the image is loaded once, before the first byte of it goes out.
#pragma once

#include "cli/options.h"
#include "hold/walk.h"

// Loads the image into snd_buf and hands it to the walk, unless it holds it
// already; 0, or -1 after the line that says why the image is bad.
int load_image_once(const char *image_path, walk_state *w);

// The walk to a flash identity, with a device in boot identity sent the boot
// program from the checked image on the way: 0 with the device open in flash
// or fallback identity (w->pid), or -1 after one line, the re-plug line when
// no flash identity is found.
int walk_to_flash(const options &opt, walk_state *w);
