// -a: the migration copy of a patch, "<root>/.vorn/patch", is verified against
// its checksum list, on an installed system and during a network install.
#include <gtest/gtest.h>

#include <unistd.h>

#include "updater_box.h"

using updtest::Has;
using updtest::IndexOfContaining;
using updtest::UpdaterBox;

TEST(UpdaterRecoverCheck, AcceptsOnlyAnIntactRecoverPatch)
{
    const std::string dir = "/tmp/root/.vorn/patch";
    struct Case {
        const char *what;
        std::string damagedFile; // its first byte changed; "" for none
        std::string removedFile;
        bool patch = true; // the root holds a recover patch at all
        int status;
    } cases[] = {
        {"an intact patch", "", "", true, 0},
        {"a flipped byte", "zImage", "", true, 255},
        {"a listed file missing", "", "rd.bin", true, 255},
        {"a damaged list", "checksum.vorn", "", true, 255},
        {"no recover patch", "", "", false, 255},
    };
    for (bool net : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (net ? ", network install" : ", installed system"));
            UpdaterBox u;
            if (net) {
                u.NetInstall();
            }
            ASSERT_NO_FATAL_FAILURE(u.Build());
            if (c.patch) {
                u.box.Write(dir + "/VERSION", u.package.version.Text());
                u.box.Write(dir + "/zImage", std::string(3000, 'z') + "kernel");
                u.box.Write(dir + "/rd.bin", "ramdisk");
                std::string err;
                ASSERT_TRUE(simpkg::WriteChecksumList(u.box.Path(dir),
                                                      {"VERSION", "zImage", "rd.bin"}, &err))
                    << err;
            }
            if (!c.damagedFile.empty()) {
                std::string data = u.box.Read(dir + "/" + c.damagedFile);
                data[0] ^= 0x01;
                u.box.Write(dir + "/" + c.damagedFile, data);
            }
            if (!c.removedFile.empty()) {
                ASSERT_EQ(unlink(u.box.Path(dir + "/" + c.removedFile).c_str()), 0);
            }
            hrxtest::RunResult r = u.Run({"-a", "/tmp/root"});
            EXPECT_EQ(r.status, c.status) << updtest::Dump(r);
            bool failed = c.status != 0;
            EXPECT_EQ(Has(r, "fail to verify recover patch at " + dir), failed) << updtest::Dump(r);
            EXPECT_EQ(IndexOfContaining(r, "): fail to copy checksum file.") >= 0, failed);
            // A side mode: no progress line, no flash stage.
            EXPECT_EQ(u.Progress(), "");
            EXPECT_TRUE(u.Sys405Calls().empty());
        }
    }
}
