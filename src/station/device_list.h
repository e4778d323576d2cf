// The listing of the attached devices: --list.
#pragma once

// A line "PORT 05a9:PID IDENTITY" per device, sorted by port; 0, or -1 after
// "no device found".
int list_devices();
