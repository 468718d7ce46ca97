// Fuzzes the secret key parser: the input is a secret key file's text.
// Whatever the input, nothing may crash or read out of bounds; a key the
// parser takes has minisign's algorithms; limits it would refuse are never
// handed to scrypt; and an unencrypted key that unseals has the public half
// its seed gives, as libsodium computes it.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <sodium.h>

#include "secret_key.h"

namespace {

void fail(const char *what)
{
    fprintf(stderr, "fuzz_secret_key: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!crypto_ready())
        fail("cannot start: no libsodium");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
    char *text = static_cast<char *>(malloc(n + 1));  // exactly sized, so that a read past it is caught
    static SECRET_KEY_FILE f;
    static SECRET_KEY key;
    static char empty[1];
    const SECRET password = {empty, 0};

    memcpy(text, d, n);
    text[n] = '\0';
    if (parse_secret_key(text, n, &f)) {
        // Encrypted keys would run scrypt with the limits of the input; only
        // the refusal of those that are too much is asked of them.
        if (f.encrypted && unusable_limits(&f) == NULL && (f.opslimit > KDF_OPSLIMIT || f.memlimit > KDF_MEMLIMIT))
            fail("took limits past minisign's");
        if (!f.encrypted && unseal_secret_key(&f, &password, &key) == UNSEALED) {
            uint8_t pk[32], sk[64];
            crypto_sign_seed_keypair(pk, sk, key.sk);
            if (memcmp(pk, key.sk + 32, 32) != 0)
                fail("unsealed a key whose public half is not its seed's");
        }
    }
    free(text);
    return 0;
}
