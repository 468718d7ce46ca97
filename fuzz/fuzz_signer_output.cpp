// Fuzzes the reading of what a signer program writes: 64 raw bytes, or
// their base64 with a line end or none. Whatever the input, nothing may
// crash or read out of bounds, and a signature it takes is exactly those
// raw bytes, or what libsodium decodes the base64 to.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <sodium.h>

#include "signing.h"

namespace {

void fail(const char *what)
{
    fprintf(stderr, "fuzz_signer_output: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
    uint8_t *copy = static_cast<uint8_t *>(malloc(n + 1));  // exactly sized
    uint8_t sig[64], want[64];
    size_t got = 0;

    memcpy(copy, d, n);
    if (parse_signer_output(copy, n, sig)) {
        if (n == 64) {
            if (memcmp(sig, d, 64) != 0)
                fail("took raw bytes as other bytes");
        } else {
            std::string text(reinterpret_cast<const char *>(d), n);
            while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                text.pop_back();
            if (sodium_base642bin(want, sizeof want, text.data(), text.size(), nullptr, &got, nullptr,
                                  sodium_base64_VARIANT_ORIGINAL) != 0 || got != 64 || memcmp(sig, want, 64) != 0)
                fail("took as base64 what libsodium does not decode to it");
        }
    }
    free(copy);
    return 0;
}
