// The soft pre-check (-p): can the update continue, and why not, for the user.
#pragma once

// 0 when nothing stands in the way, else 62.
int UPDTSoftCheck();
