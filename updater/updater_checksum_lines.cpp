// The lines of the patch's checksum list that describe a set of files, as the
// boot-partition installer and the migration backup collect them.
#include "updater_cksum.h"
#include "updater_util.h"

int UPDTAppendChecksumLines(const char *name, UPDTLineMatch match, const char *outPath,
                            std::string *text)
{
    // The name stays one argument after "-e", never an option.
    const char *const pattern[] = {"/bin/grep", "-i", "-e", name, "--", "checksum.vorn", nullptr};
    const char *const literal[] = {"/bin/grep", "-i", "-F", "-e", name, "--", "checksum.vorn",
                                   nullptr};
    const char *const *argv = match == UPDTLineMatch::kLiteral ? literal : pattern;
    if (text != nullptr) {
        *text = UPDTCommandText(argv) + " >> " + outPath;
    }
    return UPDTRun(argv, {.logAs = nullptr, .outPath = outPath, .append = true});
}
