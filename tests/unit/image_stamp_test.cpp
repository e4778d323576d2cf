// The station's stamp of its image: a file written since the check, or put
// in its place, is never taken for the one checked, however little changed.
#include "station/image_stamp.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "harness.h"

namespace {

// ToolTest for the folder of its own that each test has.
class ImageStamp : public ToolTest {};

TEST_F(ImageStamp, IsTheSameOnlyForTheFileAsItWasChecked)
{
    const std::string image = dir + "/fw.bin", other = dir + "/new.bin";
    struct {
        const char *name;
        std::function<void()> change;
        bool same;
    } cases[] = {
        {"untouched", [] {}, true},
        {"replaced_by_a_rename", [&] {
             std::ofstream(other) << "image";
             std::filesystem::rename(other, image);
         }, false},
        // Written in place within the same second, as cp over it does: only
        // the times' nanoseconds show it.
        {"its_time_moved_within_its_second", [&] {
             struct stat st;
             ASSERT_EQ(stat(image.c_str(), &st), 0);
             timespec times[2] = {st.st_atim, st.st_mtim};
             times[1].tv_nsec = times[1].tv_nsec == 0 ? 1 : times[1].tv_nsec - 1;
             ASSERT_EQ(utimensat(AT_FDCWD, image.c_str(), times, 0), 0);
         }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(image) << "image";
        image_stamp checked = stamp_of(image.c_str());
        ASSERT_TRUE(checked.known);
        c.change();
        image_stamp now = stamp_of(image.c_str());
        EXPECT_EQ(same_stamp(checked, now), c.same);
    }
    image_stamp gone = stamp_of((dir + "/none.bin").c_str());
    EXPECT_FALSE(gone.known);
    EXPECT_FALSE(same_stamp(gone, gone));
}

}  // namespace
