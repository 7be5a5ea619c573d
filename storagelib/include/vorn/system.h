// The system patch files of a patch directory.
#pragma once

// Row width of the patch-file list: a name of at most 63 bytes and its NUL.
inline constexpr int VORN_PATCH_FILE_ROW = 64;

// Fills rows of rgszPathInfo (bufBytes / 64 of them) with the names of the
// regular files of szDir other than "hda1.tgz", "indexdb.txz",
// "vornhdpack_img.txz", "checksum.vorn" and "RedBoot.msys", in directory
// order, and their number in *pCount. Returns 0; -1 for a NULL argument or a
// bufBytes of 0 or less; -5 when the directory cannot be opened; -7 when the
// rows are full or a name does not fit a row (the rows filled so far and
// their count stay).
int VORNSystemPatchFileGet(const char *szDir, char rgszPathInfo[][VORN_PATCH_FILE_ROW],
                           int bufBytes, int *pCount);
