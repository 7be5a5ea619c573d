// Sees every progress value the fixed-layout engine hands to the progress
// file's writer: the binary is linked with --wrap for UPDTSetProgress (see
// tests/CMakeLists.txt); each call then goes on to the real writer.
#include "unit/fixedlayout/fixed_fixture.h"

std::vector<int> fltest::gProgressSeen;

extern "C" int __real__Z15UPDTSetProgressci(char letter, int value);

extern "C" int __wrap__Z15UPDTSetProgressci(char letter, int value)
{
    if (letter == 'P')
        fltest::gProgressSeen.push_back(value);
    return __real__Z15UPDTSetProgressci(letter, value);
}
