#include <cstdlib>
#include <cstring>
#include <memory>

#include "holkc/err.h"
#include "holkc/keyvalue.h"
#include "holkc/str.h"

int HOLKCFileLineKeyMatch(char *line, const char *key)
{
    if (line == nullptr || key == nullptr) {
        HOLKC_ERR_SET(HOLKC_ERR_BAD_ARG);
        return 0;
    }
    std::unique_ptr<char, decltype(&free)> work(static_cast<char *>(malloc(strlen(line) + 1)), &free);
    if (!work) {
        return 0;
    }
    if (line[0] == '#' || line[0] == ';') {
        return 0;
    }
    char *cursor = line;
    char *token = HOLKCStrSepNonEmpty(&cursor, "=");
    if (token == nullptr) {
        return 0;
    }
    HOLKCStringTrimSpace(token, work.get());
    return strcmp(work.get(), key) == 0 ? 1 : 0;
}
