// The soft pre-check (-p): tells the user interface, before an update starts,
// whether it may go ahead and what the user must be told first. The verdict
// and an HTML reason go into "/tmp/customized_reason"; every sentence comes
// from the package's strings file in the user's language.

#include "updater_softcheck.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <libgen.h>
#include <memory>
#include <span>
#include <string_view>
#include <syslog.h>
#include <unistd.h>

#include "holkc/err.h"
#include "holkc/file.h"
#include "holkc/keyvalue.h"
#include "holkc/safefile.h"
#include "holkc/list.h"
#include "holkc/owners.h"
#include "updater_analysis.h"
#include "updater_error.h"
#include "updater_progress.h"
#include "updater_state.h"
#include "updater_text.h"
#include "updater_version.h"
#include "holkc/log.h"

namespace {

constexpr char kResultDir[] = "/tmp";
constexpr char kResultName[] = "customized_reason";
constexpr char kResultFile[] = "/tmp/customized_reason";
constexpr int kTextBytes = 512;    // a strings-file text, a paragraph
constexpr int kJoinedBytes = 2048; // the joined items of one package list
constexpr int kReasonBytes = 4096;

struct Package {
    const char *dir;  // below /var/packages
    const char *name; // shown to the user
};
constexpr Package kIncompatible[] = {
    {"Symform", "Symform"},
    {"IDrive", "iDrive"},
    {"xCloud", "xCloud"},
    {"WonderBox", "WonderBox"},
    {"elephantdrive", "ElephantDrive"},
    {"XunleiYuanCheng", "Xunlei"},
    {"Zarafa", "Zarafa"},
    {"bittorrentsync", "BitTorrentSync"},
    {"CloudFleet", "CloudFleet"},
    // Spelled so on purpose: the analysis's table has "MinimServer"; each
    // table keeps the name its own check has always looked for.
    {"MinumServer", "MinumServer"},
};
constexpr Package kNeverSupported[] = {
    {"Asterisk", "Asterisk"},
    {"LoadBalancer", "LoadBalancer"},
};

using CharPtr = HOLKCHeapPtr<char>;
using ListPtr = HOLKCListPtr;

// Takes an earlier run's verdict away, and whatever else stands at its name:
// any local user may have put something there first. A file or a link is
// unlinked (never followed), a directory moved aside and never emptied.
void RemoveResultFile()
{
    HOLKCFd dir(open(kResultDir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() >= 0 && unlinkat(dir.get(), kResultName, 0) != 0 && errno == EISDIR) {
        HOLKCEntryMoveAside(dir.get(), kResultName, kResultFile);
    }
}

// A text of the strings file; empty (and logged) when absent or too long.
void ReadString(const char *stringsPath, const char *key, char (&text)[kTextBytes])
{
    text[0] = '\0';
    if (HOLKCFileGetKeyValue(stringsPath, key, text, kTextBytes, 0) <= 0) {
        text[0] = '\0';
        HOLKC_LOG(LOG_ERR, "Failed to find key " HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
    }
}

void WriteResult(const char *key, const char *value, bool report)
{
    if (UPDTSetFileKeyValue(kResultFile, key, value, nullptr) < 0 && report) {
        HOLKC_LOG(LOG_ERR, "Failed to set key value " HOLKC_ERR_FMT, HOLKC_ERR_ARGS);
    }
}

// The version text of the package is a format for one string. It is filled
// here rather than handed to printf: its first "%s" takes arg and "%%" stands
// for "%"; any other "%" (further "%s" included) is copied as it stands, so a
// text with stray directives can neither crash nor read memory.
void FormatOneString(const char *format, const char *arg, char *out, size_t size)
{
    if (size == 0) {
        return;
    }
    std::string_view f(format != nullptr ? format : "");
    std::string_view a(arg != nullptr ? arg : "");
    size_t n = 0;
    auto put = [&](std::string_view s) {
        size_t take = std::min(s.size(), size - 1 - n);
        memcpy(out + n, s.data(), take);
        n += take;
    };
    bool argUsed = false;
    for (size_t i = 0; i < f.size() && n < size - 1; ++i) {
        if (f[i] == '%' && i + 1 < f.size()) {
            if (f[i + 1] == '%') {
                put("%");
                ++i;
                continue;
            }
            if (f[i + 1] == 's' && !argUsed) {
                put(a);
                argUsed = true;
                ++i;
                continue;
            }
        }
        put(f.substr(i, 1));
    }
    out[n] = '\0';
}

// "<program dir>/texts/<language>/strings" into path; false (logged) when the
// program path cannot be copied.
bool StringsPath(char (&path)[1024])
{
    CharPtr programCopy(strdup(gszProgramPath));
    if (programCopy == nullptr) {
        HOLKC_LOG(LOG_ERR, "Failed to strdup, err=%m");
        return false;
    }
    snprintf(path, sizeof path, "%s/texts/%s/strings", dirname(programCopy.get()), gszLang);
    return true;
}

// A system too old to be updated directly: the verdict "no" and its reason
// are written. True when that blocks the update (the reason has a text).
bool VersionBlocks(const char *stringsPath, const UPDTSysInfo &sys, char (&reason)[kReasonBytes])
{
    if (sys.buildnumber >= UPDT_GATE_BUILD) {
        return false;
    }
    HOLKC_LOG(LOG_ERR, "orgHRXVersion=%d", sys.version);
    char notEnough[kTextBytes];
    ReadString(stringsPath, "not_enough_version", notEnough);
    char label[128];
    UPDTFormatCut(label, sizeof label, "%s %s", sys.os_name, UPDTGateRelease(sys.version));
    FormatOneString(notEnough, label, reason, sizeof reason);
    WriteResult("can_continue", "no", false);
    WriteResult("reason", reason, true);
    if (reason[0] == '\0') {
        return false;
    }
    HOLKC_LOG(LOG_ERR, "Version not enough");
    return true;
}

// Appends an item for every enabled package of table to list.
void ListInstalled(std::span<const Package> table, ListPtr &list)
{
    STR_LIST *raw = list.release();
    for (const Package &p : table) {
        char enabled[1024];
        snprintf(enabled, sizeof enabled, "/var/packages/%s/enabled", p.dir);
        if (HOLKCFileIsRegular(enabled) != 1) {
            continue;
        }
        char item[1024];
        UPDTFormatCut(item, sizeof item, "<li style=\"list-style-position: inside;\">%s</li>",
                      p.name);
        if (HOLKCListAppend(&raw, item) < 0) {
            HOLKC_LOG(LOG_ERR, "Failed to append %s to list", item);
        }
    }
    list.reset(raw);
}

// The package paragraph: the installed packages of the two tables under
// their descriptions ("" when there are none). False (logged) when the
// lists cannot be made.
bool PackageParagraph(const char *stringsPath, char (&packages)[kTextBytes])
{
    packages[0] = '\0';
    ListPtr incompatible(HOLKCListAlloc(512));
    ListPtr neverSupported(HOLKCListAlloc(512));
    if (incompatible == nullptr || neverSupported == nullptr) {
        HOLKC_LOG(LOG_ERR, "Failed to allocate list");
        return false;
    }
    ListInstalled(kIncompatible, incompatible);
    ListInstalled(kNeverSupported, neverSupported);

    const bool haveIncompatible = incompatible->count > 0;
    const bool haveNeverSupported = neverSupported->count > 0;
    if (!haveIncompatible && !haveNeverSupported) {
        return true;
    }
    char incompatibleDesc[kTextBytes];
    char neverSupportDesc[kTextBytes];
    ReadString(stringsPath, "incompatible_desc", incompatibleDesc);
    ReadString(stringsPath, "never_support_desc", neverSupportDesc);
    char incompatibleItems[kJoinedBytes] = {};
    char neverSupportItems[kJoinedBytes] = {};
    if (HOLKCListDump2Str(incompatible.get(), "", incompatibleItems, kJoinedBytes) < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to dump incompatible list to string");
    }
    if (HOLKCListDump2Str(neverSupported.get(), "", neverSupportItems, kJoinedBytes) < 0) {
        HOLKC_LOG(LOG_ERR, "Failed to dump never_support list to string");
    }
    if (haveIncompatible && haveNeverSupported) {
        UPDTFormatCut(packages, sizeof packages, "%s%s<br>%s%s<br>", incompatibleDesc,
                      incompatibleItems, neverSupportDesc, neverSupportItems);
    } else if (haveIncompatible) {
        UPDTFormatCut(packages, sizeof packages, "%s%s<br>", incompatibleDesc, incompatibleItems);
    } else {
        UPDTFormatCut(packages, sizeof packages, "%s%s<br>", neverSupportDesc, neverSupportItems);
    }
    return true;
}

// The volume paragraph: its text when an internal volume lacks room for the
// package data of the package's own version record (beside the program),
// else "". False (logged) when that record cannot be read.
bool VolumeParagraph(const char *stringsPath, char (&fullVolume)[kTextBytes])
{
    fullVolume[0] = '\0';
    CharPtr dirCopy(strdup(gszProgramPath));
    if (dirCopy == nullptr) {
        HOLKC_LOG(LOG_ERR, "Failed to strdup, err=%m");
        return false;
    }
    UPDTPatchInfo patch = {};
    int err = -1;
    if (UPDTGetPatchInfo(dirname(dirCopy.get()), &patch, &err) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to get patch info, errorNum = %d", err);
        return false;
    }
    if (UPDTCheckVolumeCapacity(patch.packageextractsize, "CheckPackageSizeFullVolume", nullptr) !=
        UPDT_CAPACITY_PASS) {
        char fullVolumeDesc[kTextBytes];
        ReadString(stringsPath, "full_volume_desc", fullVolumeDesc);
        UPDTFormatCut(fullVolume, sizeof fullVolume, "%s<br>", fullVolumeDesc);
    }
    return true;
}

} // namespace

int UPDTSoftCheck()
{
    // Where the package's texts and version file are: the directory of
    // the program path.
    char stringsPath[1024];
    if (!StringsPath(stringsPath)) {
        return UPDT_ERR_SOFT_CHECK;
    }

    // No verdict of an earlier run survives this one.
    RemoveResultFile();

    if (HOLKCFileIsRegular(stringsPath) != 1) {
        HOLKC_LOG(LOG_ERR, "Failed to get strings! %s" HOLKC_ERR_FMT, stringsPath, HOLKC_ERR_ARGS);
        return UPDT_ERR_SOFT_CHECK;
    }

    UPDTSysInfo sys = {};
    int err = -1;
    if (UPDTGetSysInfo("/", &sys, &err) != 0) {
        HOLKC_LOG(LOG_ERR, "Failed to get system info, errorNum = %d", err);
        HOLKC_LOG(LOG_ERR, "Failed to parse version to update");
        return UPDT_ERR_SOFT_CHECK;
    }

    char reason[kReasonBytes] = {};
    if (VersionBlocks(stringsPath, sys, reason)) {
        return UPDT_ERR_SOFT_CHECK;
    }

    char packages[kTextBytes];
    char fullVolume[kTextBytes];
    if (!PackageParagraph(stringsPath, packages) || !VolumeParagraph(stringsPath, fullVolume)) {
        HOLKC_LOG(LOG_ERR, "soft check failed");
        return UPDT_ERR_SOFT_CHECK;
    }

    // The reason: packages, volume, and the closing question. The verdict is
    // "yes" here even when the version step said "no" without a text.
    if (packages[0] != '\0' || fullVolume[0] != '\0') {
        char confirm[kTextBytes];
        ReadString(stringsPath, "confirm_continue", confirm);
        UPDTFormatCut(reason, sizeof reason, "%s%s<br>%s", packages, fullVolume, confirm);
    } else {
        reason[0] = '\0';
    }
    WriteResult("can_continue", "yes", true);
    WriteResult("reason", reason, true);
    if (reason[0] != '\0') {
        HOLKC_LOG(LOG_ERR, "Inform user or block update flow");
        return UPDT_ERR_SOFT_CHECK;
    }
    return 0;
}
