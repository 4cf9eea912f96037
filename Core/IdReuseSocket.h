#pragma once
// Whether a listening or bound socket sets the address-reuse option: only
// rsTrue does; rsOSDependent leaves the system's default.
enum TIdReuseSocket { rsOSDependent, rsTrue, rsFalse };
