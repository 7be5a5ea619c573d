/*
 * Looks up the flexcradle key once per process, then returns the cached answer.
 */
#include "holkc/conf.h"

static int gLookedUp = 0;
static int gAnswer = 0;

int HOLKCConfIsFlexcradle()
{
    if (gLookedUp)
        return gAnswer;
    gLookedUp = 1;
    gAnswer = HOLKCConfKeyIsYes("flexcradle");
    return gAnswer;
}
