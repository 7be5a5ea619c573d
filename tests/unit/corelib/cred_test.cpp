/*
 * Exercises the credential calls from holkc/cred.h: switching by user name, by a passwd entry or
 * by the owner of a file, as either a full switch or an effective-only one, and the reset calls
 * that may switch again only after an effective-only switch. Each test forks through RunInChild,
 * checks ids and supplementary groups with Ids and Groups, and reads refusals and failures back
 * through SyslogCapture. A SyslogCapture must be built before the first logged call, because its
 * constructor closes syslog so that the next message goes to its own socket.
 */
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "child_helpers.h"
#include "holkc/cred.h"

using testutil::MakeTempDir;
using testutil::RunInChild;
using testutil::SyslogCapture;

// Every credential switch happens in a forked child: the test process keeps
// its own identity. Checks inside report through the child's exit status.

namespace {

// The expectations assume that "nobody" and "nogroup" have these ids on the test machine.
constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;
// LOG_AUTH is facility 4 shifted left by 3 (32), plus LOG_ERR (3); SyslogCapture::Has looks for it
// as the "<35>" head of a message.
constexpr int kAuthErr = LOG_AUTH | LOG_ERR; // 35

// Compares all six real, effective and saved ids at once; on a mismatch it prints the actual
// triples, so a failing CHILD_CHECK in the child shows what it found.
bool Ids(uid_t r, uid_t e, uid_t s, gid_t rg, gid_t eg, gid_t sg)
{
    uid_t ru, eu, su;
    gid_t rgid, egid, sgid;
    getresuid(&ru, &eu, &su);
    getresgid(&rgid, &egid, &sgid);
    if (ru != r || eu != e || su != s || rgid != rg || egid != eg || sgid != sg) {
        fprintf(stderr, "ids: uid %d/%d/%d gid %d/%d/%d\n", int(ru), int(eu), int(su), int(rgid),
                int(egid), int(sgid));
        return false;
    }
    return true;
}

// getgroups(0, nullptr) returns only the count; the second call fills the vector, which is then
// cut to the number actually stored.
std::vector<gid_t> Groups()
{
    std::vector<gid_t> groups(static_cast<size_t>(getgroups(0, nullptr)));
    groups.resize(static_cast<size_t>(getgroups(static_cast<int>(groups.size()), groups.data())));
    return groups;
}

} // namespace

TEST(Credentials, FullSwitchByNameCannotBeUndone)
{
    int status = RunInChild([] {
        SyslogCapture log;
        CHILD_CHECK(log.Ok());
        // With false the switch is full: real, effective and saved ids all become nobody, and the
        // supplementary groups become just nogroup.
        CHILD_CHECK(SwitchCredentialsByName("nobody", false) == 1);
        CHILD_CHECK(Ids(kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup));
        CHILD_CHECK(Groups() == std::vector<gid_t>{kNogroup});
        CHILD_CHECK(ResetCredentialsByName("root", false) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: You shall not pass by ResetCredentialsByName!"));
        // This call uses the std::string overload; it is refused as well, and the test expects no
        // change from it.
        CHILD_CHECK(ResetCredentialsByName(std::string("daemon"), true) == 0);
        CHILD_CHECK(ResetCredentialsByExecutable("/bin/sh", 1) == 0);
        CHILD_CHECK(
            log.Has(kAuthErr, "ERROR: You shall not pass by ResetCredentialsByExecutable!"));
        struct passwd pw = {};
        pw.pw_name = const_cast<char *>("root");
        CHILD_CHECK(ResetCredentials(pw, false) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: You shall not pass by ResetCredentials!"));
        CHILD_CHECK(Ids(kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup));
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Credentials, EffectiveOnlySwitchCanBeRedone)
{
    int status = RunInChild([] {
        // With true only the effective ids change, while real and saved stay root, which is what
        // lets the reset calls below succeed.
        CHILD_CHECK(SwitchCredentialsByName(std::string("nobody"), true) == 1);
        CHILD_CHECK(Ids(0, kNobody, 0, 0, kNogroup, 0));
        CHILD_CHECK(Groups() == std::vector<gid_t>{kNogroup});
        // The guarded form regains effective root, then switches again.
        CHILD_CHECK(ResetCredentialsByName("daemon", true) == 1);
        // These expected values assume that daemon is uid 1 with group 1.
        CHILD_CHECK(Ids(0, 1, 0, 0, 1, 0));
        CHILD_CHECK(Groups() == std::vector<gid_t>{1});
        struct passwd *root = getpwnam("root");
        CHILD_CHECK(root != nullptr);
        CHILD_CHECK(ResetCredentials(*root, false) == 1);
        CHILD_CHECK(Ids(0, 0, 0, 0, 0, 0));
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Credentials, SetEffectiveIdsAndTheOwnerRule)
{
    int status = RunInChild([] {
        CHILD_CHECK(CredSetEffectiveIds(0, 0) == 1); // already in effect
        CHILD_CHECK(Ids(0, 0, 0, 0, 0, 0));
        CHILD_CHECK(CredSetEffectiveIds(kNobody, kNogroup) == 1);
        CHILD_CHECK(Ids(0, kNobody, 0, 0, kNogroup, 0));
        // Group then user: back to root works because the real ids are root.
        CHILD_CHECK(CredSetEffectiveIds(0, 0) == 1);
        CHILD_CHECK(Ids(0, 0, 0, 0, 0, 0));
        CHILD_CHECK(CredInitGroups("daemon", 1) == 1);
        CHILD_CHECK(Groups() == std::vector<gid_t>{1});
        return 0;
    });
    EXPECT_EQ(status, 0);
    // These calls run in the test process itself and change no ids: only uid nobody with group 1
    // counts as effective-only here.
    EXPECT_EQ(CredIsEffectiveOnlyGroup(kNobody, 1), 1);
    EXPECT_EQ(CredIsEffectiveOnlyGroup(1, 0), 0);
    EXPECT_EQ(CredIsEffectiveOnlyGroup(0, kNogroup), 0);
}

TEST(Credentials, ByExecutableTakesTheOwnerOfLinkOrTarget)
{
    // The target belongs to nobody (full switch); the link to daemon with
    // group 1 (effective-only switch).
    std::string dir = MakeTempDir();
    std::string target = dir + "/prog";
    std::string link = dir + "/link";
    ASSERT_TRUE(testutil::WriteFile(target, "#!/bin/sh\n", 0755));
    ASSERT_EQ(chown(target.c_str(), kNobody, kNogroup), 0);
    ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
    // lchown changes the owner of the link itself, so the link and its target lead to different
    // switches.
    ASSERT_EQ(lchown(link.c_str(), 1, 1), 0);

    int status = RunInChild([&] {
        // With 0 the owner of the link is taken (daemon, effective-only); with 1 the owner of the
        // target is taken (nobody, full switch).
        CHILD_CHECK(SwitchCredentialsByExecutable(link.c_str(), 0) == 1);
        CHILD_CHECK(Ids(0, 1, 0, 0, 1, 0));
        CHILD_CHECK(ResetCredentialsByExecutable(link, 1) == 1);
        CHILD_CHECK(Ids(kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup));
        return 0;
    });
    EXPECT_EQ(status, 0);
    status = RunInChild([&] {
        CHILD_CHECK(SwitchCredentialsByExecutable(std::string(link), 1) == 1);
        CHILD_CHECK(Ids(kNobody, kNobody, kNobody, kNogroup, kNogroup, kNogroup));
        return 0;
    });
    EXPECT_EQ(status, 0);
}

TEST(Credentials, FailuresAreLoggedAndChangeNothing)
{
    std::string dir = MakeTempDir();
    std::string orphan = dir + "/orphan";
    ASSERT_TRUE(testutil::WriteFile(orphan, "", 0755));
    // No passwd entry exists for 54321, so looking up the owner fails and the call logs "UID not
    // found".
    ASSERT_EQ(chown(orphan.c_str(), 54321, 54321), 0);
    std::string missing = dir + "/missing";

    int status = RunInChild([&] {
        SyslogCapture log;
        CHILD_CHECK(log.Ok());
        CHILD_CHECK(SwitchCredentialsByName("no_such_user_x", false) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: getpwnam(no_such_user_x) [Name not found]"));
        // The cast selects the const char * overload; a bare nullptr would not choose between the
        // two overloads.
        CHILD_CHECK(SwitchCredentialsByName(static_cast<const char *>(nullptr), false) == 0);
        CHILD_CHECK(SwitchCredentialsByExecutable(static_cast<const char *>(nullptr), 1) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: path shall NOT be NULL"));
        CHILD_CHECK(SwitchCredentialsByExecutable(missing, 0) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: stat(" + missing + ") [No such file or directory]"));
        CHILD_CHECK(SwitchCredentialsByExecutable(orphan.c_str(), 1) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: getpwuid(54321) [UID not found]"));
        struct passwd pw = {};
        pw.pw_name = const_cast<char *>("root");
        pw.pw_uid = kNobody;
        pw.pw_gid = kNogroup;
        // Not root any more in effect: initgroups is refused.
        CHILD_CHECK(CredSetEffectiveIds(kNobody, kNogroup) == 1);
        CHILD_CHECK(SwitchCredentials(pw, false) == 0);
        CHILD_CHECK(log.Has(kAuthErr, "ERROR: initgroups(root, 65534) [Operation not permitted]"));
        CHILD_CHECK(Ids(0, kNobody, 0, 0, kNogroup, 0));
        return 0;
    });
    EXPECT_EQ(status, 0);
}
