// Host-side readers of an appliance's flash, its state and its journal.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "simflash/flash.h"

namespace simflash {

// Requires a full State with the right magic. A short file and a wrong magic fail with the same
// message.
bool ReadState(const std::string &dir, State *out, std::string *err)
{
    std::string path = dir + "/" + kStateFile;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *err = "cannot open " + path + ": " + std::strerror(errno);
        return false;
    }
    // The layer changes the state under this lock.
    flock(fd, LOCK_SH);
    // The shared lock taken above keeps a writer under the same lock from changing the state
    // mid-read. The close below releases it.
    ssize_t n = pread(fd, out, sizeof *out, 0);
    close(fd);
    if (n != static_cast<ssize_t>(sizeof *out) ||
        std::memcmp(out->magic, kStateMagic, sizeof out->magic) != 0) {
        *err = path + " holds no flash";
        return false;
    }
    return true;
}

std::vector<uint8_t> ReadImage(const std::string &dir, uint32_t offset, uint32_t len)
{
    std::vector<uint8_t> out(len);
    int fd = open((dir + "/" + kImageFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    ssize_t n = pread(fd, out.data(), len, offset);
    close(fd);
    // A short file gives a shorter vector, and a failed open or read gives an empty one.
    out.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return out;
}

std::vector<uint8_t> ReadDevice(const std::string &dir, int device, uint32_t len)
{
    State state;
    std::string err;
    if (!ReadState(dir, &state, &err) || device < 0 ||
        static_cast<uint32_t>(device) >= state.device_count)
        return {};
    const Window &w = state.window[device];
    // A len of 0 means the whole window, and a longer len is cut to it: with a 0x10000-byte
    // window, asking for 0x20000 reads 0x10000.
    return ReadImage(dir, w.offset, len == 0 || len > w.size ? w.size : len);
}

std::vector<FisRecord> ReadDirectory(const std::string &dir)
{
    State state;
    std::string err;
    if (!ReadState(dir, &state, &err))
        return {};
    std::vector<uint8_t> bytes = ReadDevice(dir, static_cast<int>(state.dir_device));
    std::vector<FisRecord> out;
    for (size_t at = 0; at + sizeof(FisRecord) <= bytes.size(); at += sizeof(FisRecord)) {
        // A record starting with an erased 0xFF byte ends the directory.
        if (bytes[at] == 0xFF)
            break;
        FisRecord r;
        std::memcpy(&r, bytes.data() + at, sizeof r);
        out.push_back(r);
    }
    return out;
}

bool ParseJournalLine(std::string_view line, JournalEntry *out)
{
    JournalEntry e;
    // A trailing " [name]" is taken as the program and dropped before the rest is split.
    if (line.ends_with(']')) {
        size_t open = line.rfind(" [");
        if (open != std::string_view::npos) {
            e.program = std::string(line.substr(open + 2, line.size() - open - 3));
            line = line.substr(0, open);
        }
    }
    e.call = std::string(line);
    // Words up to "->"; a quoted name (a partition's, the event's text) may
    // hold blanks.
    std::vector<std::string> words;
    size_t pos = 0;
    bool arrow = false;
    while (pos < line.size() && !arrow) {
        if (line[pos] == ' ') {
            ++pos;
            continue;
        }
        size_t end;
        std::string word;
        // A quoted word loses its quotes and keeps its blanks. A quote without its closing mate
        // rejects the line, and a quoted "->" is not taken as the arrow.
        if (line[pos] == '"') {
            end = line.find('"', pos + 1);
            if (end == std::string_view::npos)
                return false;
            word = std::string(line.substr(pos + 1, end - pos - 1));
            ++end;
        } else {
            end = std::min(line.find(' ', pos), line.size());
            word = std::string(line.substr(pos, end - pos));
            arrow = word == "->";
        }
        if (!arrow)
            words.push_back(std::move(word));
        pos = end;
    }
    if (!arrow || words.size() < 2)
        return false;
    e.kind = words[0];
    e.device = words[1];
    e.args.assign(words.begin() + 2, words.end());
    // Only "mtd" followed by digits sets mtd: "mtd12" gives 12, while "mtd" or "mtdx" leave it
    // alone.
    if (e.device.size() > 3 && e.device.starts_with("mtd") &&
        e.device.find_first_not_of("0123456789", 3) == std::string::npos)
        e.mtd = std::stoi(e.device.substr(3));
    // pos is at the blank after the arrow, so the result starts one past it. "rtc vornbios -> 0
    // 12:00:00" gives kind rtc, device vornbios, no args and result "0 12:00:00".
    std::string_view result = pos < line.size() ? line.substr(pos + 1) : std::string_view();
    // At most one suffix is stripped: "EIO injected" gives result EIO with injected set.
    if (result.ends_with(" injected")) {
        e.injected = true;
        result.remove_suffix(9);
    } else if (result.ends_with(" flipped")) {
        e.flipped = true;
        result.remove_suffix(8);
    }
    e.result = std::string(result);
    *out = std::move(e);
    return true;
}

std::vector<std::string> ReadJournal(const std::string &dir)
{
    std::vector<std::string> out;
    // A missing file gives an empty list, and lines are returned unparsed.
    std::ifstream in(dir + "/" + kJournalFile);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

} // namespace simflash
