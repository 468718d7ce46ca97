/* A signer program for the tests of sign --signer, backed by the
 * unencrypted minisign secret key file that $SIGNER_KEY names. It reads the
 * message on standard input and writes its Ed25519 signature on standard
 * output. How it behaves is the part of its name after "signer-":
 *
 *   raw      the 64 bytes            base64   their base64 and a line end
 *   fail     exits 1                 signal   killed by SIGKILL (POSIX)
 *   short    63 of the bytes         other    signs with $SIGNER_OTHER_KEY
 *   silent   writes nothing, exits 0 flood    writes a megabyte
 *
 * It checks that its one argument is the key id of its key.
 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sodium.h>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

static int fail(const char *why)
{
    fprintf(stderr, "signer: %s\n", why);
    return 3;
}

/* The id and secret key of an unencrypted minisign key file. */
static int load(const char *name, unsigned char id[8], unsigned char sk[64])
{
    char text[4096];
    unsigned char raw[158];
    size_t n, got = 0;
    FILE *f = name != NULL ? fopen(name, "rb") : NULL;

    if (f == NULL)
        return 0;
    n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    const char *line = strchr(text, '\n');
    if (line == NULL)
        return 0;
    line++;
    if (sodium_base642bin(raw, sizeof raw, line, strcspn(line, "\r\n"), NULL, &got, NULL,
                          sodium_base64_VARIANT_ORIGINAL) != 0 || got != sizeof raw)
        return 0;
    memcpy(id, raw + 54, 8);
    memcpy(sk, raw + 62, 64);
    return 1;
}

int main(int argc, char **argv)
{
    static unsigned char m[1 << 16];
    unsigned char id[8], sk[64], sig[64];
    char mode[32] = "", id_text[17];
    const char *name = strstr(argv[0], "signer-");
    size_t n = 0, got;

#ifdef _WIN32
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (name != NULL)
        sscanf(name + 7, "%31[a-z0-9]", mode);
    if (sodium_init() < 0 || !load(getenv("SIGNER_KEY"), id, sk))
        return fail("no key");
    for (int i = 0; i < 8; i++)
        snprintf(id_text + 2 * i, 3, "%02X", id[7 - i]);
    if (argc != 2 || strcmp(argv[1], id_text) != 0)
        return fail("not given the key id as its one argument");
    while ((got = fread(m + n, 1, sizeof m - n, stdin)) > 0)
        n += got;
    if (strcmp(mode, "other") == 0 && !load(getenv("SIGNER_OTHER_KEY"), id, sk))
        return fail("no other key");
    crypto_sign_detached(sig, NULL, m, n, sk);
    if (strcmp(mode, "fail") == 0)
        return 1;
#ifndef _WIN32
    if (strcmp(mode, "signal") == 0)
        raise(SIGKILL);
#endif
    if (strcmp(mode, "silent") == 0)
        return 0;
    if (strcmp(mode, "flood") == 0) {
        for (int i = 0; i < 1 << 14; i++)
            fwrite(m, 1, 64, stdout);
        return 0;
    }
    if (strcmp(mode, "base64") == 0) {
        char text[sodium_base64_ENCODED_LEN(64, sodium_base64_VARIANT_ORIGINAL)];
        sodium_bin2base64(text, sizeof text, sig, sizeof sig, sodium_base64_VARIANT_ORIGINAL);
        printf("%s\n", text);
        return 0;
    }
    fwrite(sig, 1, strcmp(mode, "short") == 0 ? 63 : 64, stdout);
    return 0;
}
