#pragma once

namespace halvora {

// Called first thing in main(), before any library runs:
//  - descriptor 2 goes to /dev/null, so no library (PocketSphinx's asserts,
//    libpulse's log, the sanitizers) can write to the host's standard error;
//  - descriptors 0 and 1, if the host left them closed, are taken by /dev/null
//    so that no later open() (a sound-server socket, a model file) lands on
//    them and receives our events;
//  - SIGPIPE is ignored: a host that closes its end of standard output must
//    not kill the process; the failed write is simply not examined.
void prepareProcess();

}  // namespace halvora
