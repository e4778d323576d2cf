// The image file's stamp: what shows the station that the file its runs are
// pinned to was replaced or rewritten since it checked it.
#include "station/image_stamp.h"

namespace {

bool same_time(const timespec &a, const timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

image_stamp stamp_of(const char *path)
{
    image_stamp s;
    s.known = stat(path, &s.st) == 0;
    return s;
}

bool same_stamp(const image_stamp &a, const image_stamp &b)
{
    // The change time moves with every write, rename over and chmod, which
    // the modification time alone (touch -d) does not show.
    return a.known && b.known && a.st.st_dev == b.st.st_dev && a.st.st_ino == b.st.st_ino &&
           a.st.st_size == b.st.st_size && same_time(a.st.st_mtim, b.st.st_mtim) &&
           same_time(a.st.st_ctim, b.st.st_ctim);
}
