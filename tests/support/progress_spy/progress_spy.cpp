// Sees every progress value of the stage letter "P" before it goes on to the
// real writer, which still writes /tmp/update.progress. Linked only into test
// binaries made with hrx_unit_test(... PROGRESS_SPY), which are linked with
// --wrap for UPDTSetProgress (the production code has no hook for it): each
// call comes here first.
#include "hrxtest/progress_spy.h"

std::vector<int> hrxtest::gProgressSeen;

extern "C" int __real__Z15UPDTSetProgressci(char letter, int value);

extern "C" int __wrap__Z15UPDTSetProgressci(char letter, int value)
{
    if (letter == 'P')
        hrxtest::gProgressSeen.push_back(value);
    return __real__Z15UPDTSetProgressci(letter, value);
}
