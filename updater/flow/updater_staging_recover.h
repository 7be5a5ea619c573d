// The recovery of what a cut run of the staging left on the volume.
#pragma once

// Finds the rooms of the staging at the volume's top ("<staged name>.XXXXXX"
// and "checksum.vorn.XXXXXX": root's directories of mode 0700 on the
// volume's device) and recovers each: a room whose tree the trust policy
// judges root's gives back to the package what it lacks (the staged name's
// object caught between the move's two renames goes back to its source
// name), and the rest is removed there; a room holding anything foreign has
// that moved aside whole, beside it. The room itself then goes. Anything
// else of that form is not ours and is left alone. Failures are logged.
void UPDTStageRecover();
