// Sees every progress value the flash writer hands to the progress file's
// writer: the binary is linked with --wrap for UPDTSetProgress (see
// tests/CMakeLists.txt), so each call comes here first and then goes on to
// the real writer, which still writes /tmp/update.progress.
#include "unit/flashwrite/flashwrite_fixture.h"

std::vector<int> fwtest::gProgressSeen;

extern "C" int __real__Z15UPDTSetProgressci(char letter, int value);

extern "C" int __wrap__Z15UPDTSetProgressci(char letter, int value)
{
    if (letter == 'P')
        fwtest::gProgressSeen.push_back(value);
    return __real__Z15UPDTSetProgressci(letter, value);
}
