// The two requests an update may be given, to write less than all of it.
#pragma once

struct update_choices {
    bool changed_only = false;  // --changed-only: a sector the flash holds already is left alone
    bool skip_blank = false;    // --skip-blank: a page all 0xFF in the image is not programmed
};
