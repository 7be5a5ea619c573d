/*
 * Records an update run for its backup, writes it as a marker text, reads it back, and checks
 * whether the flash still holds only what that run could have left. UPDTThisRun gathers the layout
 * records read before the update and the planned rows into a UPDTBackupRun. Rows are rebalanced
 * first when any row has a negative balance. UPDTMarkerText turns that run into lines with hex
 * names, and UPDTParseMarker reads such text back strictly. UPDTFlashHoldsRunContent compares
 * every saved partition, chunk by chunk, with its backup copy and with the planned images, placing
 * the partition at its saved window first when needed.
 */
#include "updater_flash_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "holkc/owners.h"
#include "holkc/safefile.h"
#include "updater_backup_marker.h"
#include "updater_flash_common.h"
#include "updater_flash_plan.h"
#include "holkc/log.h"
#include "updater_state.h"
#include "updater_text.h"

namespace {

using Fd = HOLKCFd;
using Bytes = std::vector<unsigned char>;

// Must be the marker's first line; UPDTParseMarker refuses text that starts with anything else.
constexpr char kFormat[] = "hrx flash backup 2";
constexpr size_t kChunk = 0x10000; // flash and files are compared in pieces of this

// Names (from the flash, or the table) as hex, so that blanks, line ends
// and empty names survive the line; "-" for an empty one.
std::string Hex(const char *s, size_t len)
{
    // An empty name becomes "-" so that no field is empty: Words splits on blanks, and an empty
    // field would shift every later column. For example "ab" becomes "6162".
    if (len == 0)
        return "-";
    std::string out;
    char two[3];
    for (size_t i = 0; i < len; ++i) {
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(s[i]));
        out += two;
    }
    return out;
}
std::string Hex(const std::string &s)
{
    return Hex(s.data(), s.size());
}
// Inverse of Hex. "-" gives an empty string. Odd length, or any character outside 0-9 and a-f
// (upper case included), fails. For example "4142" gives "AB".
bool Unhex(const std::string &hex, std::string *out)
{
    out->clear();
    if (hex == "-")
        return true;
    if (hex.size() % 2 != 0)
        return false;
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]);
        const int lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out->push_back(static_cast<char>(hi * 16 + lo));
    }
    return true;
}

// Base 0 takes "0x" hex, a leading 0 as octal, or decimal. A leading '-' is refused because
// strtoull would wrap it. Empty words, trailing characters and values above UINT32_MAX are also
// refused. For example "0x00004000" gives 16384.
bool Number(const std::string &word, uint32_t *v)
{
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = std::strtoull(word.c_str(), &end, 0);
    if (word.empty() || word[0] == '-' || errno != 0 || *end != '\0' || n > UINT32_MAX)
        return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

std::vector<std::string> Words(const std::string &line)
{
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Reads exactly len bytes at offset at with pread, so the descriptor's own offset is left alone.
// It retries on EINTR and fails on an error or on end of file before len bytes.
bool FullRead(int fd, unsigned char *buf, size_t len, off_t at)
{
    while (len > 0) {
        const ssize_t got = pread(fd, buf, len, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        buf += got;
        len -= static_cast<size_t>(got);
        at += got;
    }
    return true;
}

// True when the row's name maps to the device that holds the partition directory,
// gszDevMtdPartition.
bool HoldsDirectory(const std::string &name)
{
    const char *dev = SzUPDTGetDeviceByName(name.c_str());
    return dev != nullptr && std::strcmp(dev, gszDevMtdPartition) == 0;
}

// The directory partition as each step of the run leaves it, from what was
// saved: each entry request of the run in table order, and the package's
// own directory image where the run writes it. Every byte of the partition
// holds one of these (or erased flash) whenever the run is cut off.
bool DirectoryStates(const char *caller, const Bytes &saved, const UPDTBackupRun &run,
                     std::vector<Bytes> *states)
{
    Bytes now = saved;
    states->assign(1, now);
    for (const UPDTPlannedRow &row : run.rows) {
        if (row.write && HoldsDirectory(row.name)) {
            Bytes image;
            if (!UPDTReadPackageImage(row.file.c_str(), now.size(), &image)) {
                HOLKC_LOG_AT(LOG_ERR, caller, "cannot read the directory image [%s]",
                             row.file.c_str());
                return false;
            }
            // The image overwrites the partition from its start and every byte after it is set to
            // 0xFF. The state is thus the image followed by erased flash, capped at the saved
            // size.
            std::fill(now.begin(), now.end(), 0xFF);
            std::copy(image.begin(), image.end(), now.begin());
            states->push_back(now);
        }
        // Entries are applied to the running state, so each pushed state builds on all earlier
        // ones in table order.
        if (row.write || row.entryOnly) {
            UPDTApplyEntry(now.data(), now.size(), row.name.c_str(), row.start, row.size,
                           row.datalen);
            states->push_back(now);
        }
    }
    return true;
}

// An image of a row the run writes, open for its planned content.
struct PlannedImage {
    // Points into run.rows, so the run must outlive the images.
    const UPDTPlannedRow *row;
    std::unique_ptr<Fd> fd;
};

// The planned content of the flash from address `at` on into buf (which
// holds the saved content on entry): each written row's window holds its
// image, then erased flash.
bool Overlay(const std::vector<PlannedImage> &images, uint64_t at, Bytes &buf)
{
    // Only the overlap of buf's range with each row's window is touched. Example: at 0x10000, buf
    // 0x10000 long, row start 0x18000, size 0x20000, datalen 0x4000. Then from is 0x18000, to
    // 0x20000 and dataEnd 0x1C000. Image bytes 0..0x4000 go to buf+0x8000, and 0x1C000..0x20000
    // become 0xFF. Bytes outside every window keep their saved content.
    const uint64_t end = at + buf.size();
    for (const PlannedImage &p : images) {
        const uint64_t from = std::max<uint64_t>(at, p.row->start);
        const uint64_t to = std::min<uint64_t>(end, uint64_t{p.row->start} + p.row->size);
        if (from >= to)
            continue;
        const uint64_t dataEnd = std::min<uint64_t>(to, uint64_t{p.row->start} + p.row->datalen);
        if (from < dataEnd && !FullRead(p.fd->get(), buf.data() + (from - at), dataEnd - from,
                                        static_cast<off_t>(from - p.row->start)))
            return false;
        std::fill(buf.begin() + static_cast<long>(std::max(from, dataEnd) - at),
                  buf.begin() + static_cast<long>(to - at), 0xFF);
    }
    return true;
}

} // namespace

std::string UPDTPackageName()
{
    // The digest covers VERSION plus each row's file in table order. A failed digest gives an
    // empty string.
    std::vector<std::string> names = {"VERSION"};
    for (int i = 0; i < gPatchCount && i < UPDT_PATCH_TABLE_ROWS; ++i) {
        if (gPatchTable[i].file != nullptr)
            names.emplace_back(gPatchTable[i].file);
    }
    std::string digest;
    if (!UPDTPackageDigest(names, true, &digest))
        return "";
    return "package " + digest + "\n";
}

UPDTBackupRun UPDTThisRun(const FIS_DIR_ENTRY *list, int n, const UPDTFlashRun &flash)
{
    UPDTBackupRun run;
    run.package = UPDTPackageName();
    for (int k = 0; k < n; ++k) {
        // Each record is zeroed, then only name, base, size and data length are copied in.
        FIS_DIR_ENTRY rec{};
        std::memcpy(rec.name, list[k].name, sizeof rec.name);
        rec.flash_base = list[k].flash_base;
        rec.size = list[k].size;
        rec.data_length = list[k].data_length;
        run.saved.push_back(rec);
    }
    // The count is clamped to 0..UPDT_PATCH_TABLE_ROWS, so a bad gPatchCount cannot read past the
    // table.
    const int count = std::clamp(gPatchCount, 0, UPDT_PATCH_TABLE_ROWS);
    std::vector<UPDTPatchEntry> rows(gPatchTable, gPatchTable + count);
    // Rebalancing works on a copy, so gPatchTable is left as it was while the rows record the
    // addresses the re-laid flash is planned to have.
    if (std::any_of(rows.begin(), rows.end(),
                    [](const UPDTPatchEntry &r) { return r.balance < 0; }))
        ErrUPDTAdjustPartitionSize(rows.data(), count, flash.planned); // unchanged on failure
    for (int i = 0; i < count; ++i) {
        const UPDTPatchEntry &r = rows[static_cast<size_t>(i)];
        // Rows without a name are not recorded. A null file is stored as an empty string, written
        // as "-".
        if (r.name == nullptr)
            continue;
        run.rows.push_back({r.name, r.file != nullptr ? r.file : "", r.start, r.size, r.datalen,
                            r.fneedupdate != 0, flash.entryOnly[i]});
    }
    return run;
}

std::string UPDTMarkerText(const UPDTBackupRun &run)
{
    // The text is the format line, the package line, one "saved" line per record, one "row" line
    // per planned row, then "end".
    std::string out = std::string(kFormat) + "\n" + run.package;
    char line[160];
    for (const FIS_DIR_ENTRY &r : run.saved) {
        // Fixed-width "0x" hex, which Number reads back through base 0.
        std::snprintf(line, sizeof line, " 0x%08" PRIx32 " 0x%08" PRIx32 " 0x%08" PRIx32 "\n",
                      r.flash_base, r.size, r.data_length);
        out += "saved " + Hex(r.name, strnlen(r.name, sizeof r.name)) + line;
    }
    for (const UPDTPlannedRow &r : run.rows) {
        std::snprintf(line, sizeof line, " 0x%08" PRIx32 " 0x%08" PRIx32 " 0x%08" PRIx32 " %d %d\n",
                      r.start, r.size, r.datalen, r.write ? 1 : 0, r.entryOnly ? 1 : 0);
        out += "row " + Hex(r.name) + " " + Hex(r.file) + line;
    }
    return out + "end\n";
}

bool UPDTParseMarker(const std::string &text, UPDTBackupRun *run)
{
    *run = UPDTBackupRun{};
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kFormat)
        return false;
    while (std::getline(in, line)) {
        const std::vector<std::string> w = Words(line);
        // A blank line makes the whole marker invalid.
        if (w.empty())
            return false;
        if (w[0] == "end")
            return !std::getline(in, line) && !run->saved.empty();
        // The package line is accepted once. Saved lines are accepted only after it and before any
        // row, and the line is kept with its newline as UPDTPackageName produces it.
        if (w[0] == "package" && w.size() == 2 && run->package.empty()) {
            run->package = line + "\n";
        } else if (w[0] == "saved" && w.size() == 5 && !run->package.empty() && run->rows.empty()) {
            FIS_DIR_ENTRY rec{};
            std::string name;
            // A name as long as rec.name is stored without a terminator; UPDTMarkerText measures
            // it with strnlen.
            if (!Unhex(w[1], &name) || name.size() > sizeof rec.name ||
                !Number(w[2], &rec.flash_base) || !Number(w[3], &rec.size) ||
                !Number(w[4], &rec.data_length))
                return false;
            std::memcpy(rec.name, name.data(), name.size());
            run->saved.push_back(rec);
        } else if (w[0] == "row" && w.size() == 8) {
            UPDTPlannedRow row;
            if (!Unhex(w[1], &row.name) || !Unhex(w[2], &row.file) || !Number(w[3], &row.start) ||
                !Number(w[4], &row.size) || !Number(w[5], &row.datalen) ||
                (w[6] != "0" && w[6] != "1") || (w[7] != "0" && w[7] != "1"))
                return false;
            row.write = w[6] == "1";
            row.entryOnly = w[7] == "1";
            run->rows.push_back(row);
        } else {
            return false;
        }
    }
    return false; // no end line: not a whole marker
}

bool UPDTWriteBackupMarker(int dir, const UPDTBackupRun &run)
{
    return UPDTWriteBackupMarkerText(dir, UPDTMarkerText(run));
}

bool UPDTReadBackupMarker(int dir, UPDTBackupRun *run)
{
    std::string text;
    return UPDTReadBackupMarkerText(dir, &text) && UPDTParseMarker(text, run);
}

int UPDTRemoveBackupMarker(const char *caller, int dir, const char *shown)
{
    // Returns 0 once the marker is gone; otherwise it logs errno and returns -1.
    if (UPDTDropBackupMarker(dir))
        return 0;
    HOLKC_LOG_AT(LOG_ERR, caller, "cannot remove [%s/%s]: (%d) %s", shown, UPDT_BACKUP_MARKER,
                 errno, std::strerror(errno));
    return -1;
}

bool UPDTFlashHoldsRunContent(const char *caller, int dir, const char *shown,
                              const UPDTBackupRun &run, UPDTFlashRun &flash,
                              std::vector<std::string> *placed)
{
    std::vector<PlannedImage> images;
    for (const UPDTPlannedRow &row : run.rows) {
        // The directory partition's image is checked through DirectoryStates instead of Overlay.
        if (!row.write || HoldsDirectory(row.name))
            continue;
        struct stat st;
        Fd fd(UPDTOpenPackageImage(row.file.c_str()));
        // The image must be exactly datalen bytes long and datalen must fit the row's size, or the
        // run is refused.
        if (fd.get() < 0 || fstat(fd.get(), &st) != 0 ||
            st.st_size != static_cast<off_t>(row.datalen) || row.datalen > row.size) {
            HOLKC_LOG_AT(LOG_ERR, caller, "image [%s] of [%s] is not the one planned",
                         row.file.c_str(), row.name.c_str());
            return false;
        }
        // Ownership of the descriptor moves into a unique_ptr, so it stays open and valid while
        // the vector grows.
        images.push_back({&row, std::make_unique<Fd>(fd.Release())});
    }
    for (const FIS_DIR_ENTRY &rec : run.saved) {
        if (rec.size == 0)
            continue; // a record of no flash
        const UPDTRecordName name(rec);
        const char *dev = SzUPDTGetDeviceByName(name.text);
        char path[1100];
        char copyName[64];
        if (dev == nullptr || !UPDTBackupCopyPath(path, shown, name.text) ||
            !UPDTBackupCopyName(copyName, name.text))
            return false;
        // A partition not yet at its saved base and size is placed there first. Its device is
        // appended to *placed.
        if (!UPDTPlacedAt(flash, dev, rec.flash_base, rec.size)) {
            if (UPDTPlacePartition(flash, dev, rec.flash_base, rec.size) != 0) {
                HOLKC_LOG_NAMED_AS(LOG_ERR, caller, "VORNMTDModifyPartitionSize() fail");
                return false;
            }
            placed->push_back(dev);
        }
        Fd copy(UPDTOpenBackupCopy(dir, copyName));
        Fd flash(open(dev, O_RDONLY | O_CLOEXEC));
        if (copy.get() < 0 || flash.get() < 0) {
            HOLKC_LOG_AT(LOG_ERR, caller, "cannot compare [%s] with [%s]", path, dev);
            return false;
        }
        // For the directory partition the expected bytes come from the saved copy and the
        // directory states, not from Overlay.
        const bool directory = std::strcmp(dev, gszDevMtdPartition) == 0;
        std::vector<Bytes> states;
        if (directory) {
            Bytes saved(rec.size);
            if (!FullRead(copy.get(), saved.data(), saved.size(), 0) ||
                !DirectoryStates(caller, saved, run, &states))
                return false;
        }
        Bytes have, was, planned;
        // Example: rec.size 0x24000 gives chunks of 0x10000, 0x10000 and 0x4000.
        for (uint64_t off = 0; off < rec.size; off += kChunk) {
            const size_t len = static_cast<size_t>(std::min<uint64_t>(kChunk, rec.size - off));
            have.resize(len);
            was.resize(len);
            if (!FullRead(flash.get(), have.data(), len, static_cast<off_t>(off)) ||
                !FullRead(copy.get(), was.data(), len, static_cast<off_t>(off))) {
                HOLKC_LOG_AT(LOG_ERR, caller, "cannot compare [%s] with [%s]", path, dev);
                return false;
            }
            // planned starts as the saved chunk, so bytes outside every written window are
            // expected to be unchanged.
            planned = was;
            if (!directory && !Overlay(images, rec.flash_base + off, planned)) {
                HOLKC_LOG_AT(LOG_ERR, caller, "cannot read the images planned for [%s]", dev);
                return false;
            }
            for (size_t i = 0; i < len; ++i) {
                const unsigned char b = have[i];
                // A byte passes if it is erased, saved, planned, or, for the directory partition,
                // equal to any directory state at the same offset. states is empty for other
                // partitions.
                bool known = b == 0xFF || b == was[i] || b == planned[i];
                for (size_t s = 0; !known && s < states.size(); ++s)
                    known = states[s][off + i] == b;
                if (!known) {
                    HOLKC_LOG_AT(LOG_ERR, caller,
                                 "[%s] holds at offset 0x%llx what that run neither saved nor "
                                 "planned",
                                 dev, static_cast<unsigned long long>(off + i));
                    return false;
                }
            }
        }
    }
    // Every saved partition matched byte for byte, so the flash holds nothing but what this run
    // saved or planned.
    return true;
}
