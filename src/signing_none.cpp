// Stands in for the commands that sign where the build has no libsodium:
// each says so.
#include "options.h"

// Options are still read, so --help and bad options behave as in a build with libsodium. -1
// becomes 0, any other error status is kept, and everything else ends in needs_libsodium.
static int unavailable(const COMMAND *c, RESULTS *out, int argc, char **argv, const char *needs)
{
    OPTIONS o;
    int first;
    const int status = read_options(c, out, argc, argv, &o, &first);

    return status < 0 ? 0 : status != 0 ? status : needs_libsodium(needs);
}

int keygen(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    return unavailable(c, out, argc, argv, "keygen needs");
}

int sign(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    return unavailable(c, out, argc, argv, "sign needs");
}

int pubkey(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    return unavailable(c, out, argc, argv, "signing keys need");
}

int revoke(const COMMAND *c, RESULTS *out, int argc, char **argv)
{
    return unavailable(c, out, argc, argv, "signing keys need");
}
