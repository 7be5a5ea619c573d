// The fixed-layout driver's requests reach a flash described by a FIS
// directory (the default flash) as requests its driver does not know.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "simflash/flash.h"

TEST(FixedRequests, UnknownToTheDirectoryFlashDriver)
{
    const std::vector<uint8_t> before = simflash::ReadDevice("/run/sim", 0);
    int fd = open("/dev/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    uint32_t buf[16] = {1, 1, 1, 1, 1, 1, 1, 1};
    errno = 0;
    EXPECT_EQ(ioctl(fd, simflash::kReqFixedFormat, static_cast<unsigned long>(967)), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, simflash::kReqFixedPartition, buf), -1);
    EXPECT_EQ(errno, ENOTTY);
    EXPECT_EQ(ioctl(fd, simflash::kReqFixedLayout, buf), -1);
    EXPECT_EQ(errno, ENOTTY);
    close(fd);
    EXPECT_EQ(simflash::ReadDevice("/run/sim", 0), before);
    std::vector<std::string> journal = simflash::ReadJournal("/run/sim");
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(journal[journal.size() - 2].rfind("ioctl mtd0 0x80044d1a -> ENOTTY", 0), 0u);
}
