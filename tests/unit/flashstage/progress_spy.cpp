// Sees every progress value of the stage letter "P" before it goes on to the
// real writer: the binary is linked with --wrap for UPDTSetProgress (see
// tests/CMakeLists.txt).
#include <vector>

namespace stagetest {
std::vector<int> gProgressSeen;
}

extern "C" int __real__Z15UPDTSetProgressci(char letter, int value);

extern "C" int __wrap__Z15UPDTSetProgressci(char letter, int value)
{
    if (letter == 'P')
        stagetest::gProgressSeen.push_back(value);
    return __real__Z15UPDTSetProgressci(letter, value);
}
