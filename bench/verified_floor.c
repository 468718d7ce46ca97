/* The least that a safe, verified extraction can do, as the floor for
 * swugimg extract -p: read the image once into a static buffer; verify a
 * prehashed minisign signature (the BLAKE2b-512 of the image, then the
 * global signature over the signature and its trusted comment) with the
 * public key, and the payload's checksum; write the payload to a temporary
 * file beside the output and rename it over the output. It reads the key
 * and the signature as minisign writes them and nothing else, and says
 * nothing: its status is all.
 *
 *   verified_floor PUBKEY_FILE IMAGE OUTPUT      (the signature: IMAGE.minisig)
 */
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <sodium.h>

static unsigned char image[1 << 20];

/* The whole of a small file, NUL-terminated; its length, or -1. */
static long slurp(const char *name, char *buf, size_t room)
{
    const int fd = open(name, O_RDONLY);
    long n = fd < 0 ? -1 : (long)read(fd, buf, room - 1);
    if (fd < 0 || close(fd) != 0 || n < 0)
        return -1;
    buf[n] = '\0';
    return n;
}

/* The base64 of line `which` (0 first) of text into out, exactly n bytes. */
static int line_bytes(const char *text, int which, unsigned char *out, size_t n)
{
    size_t got = 0;
    for (; which > 0 && text != NULL; which--)
        text = (text = strchr(text, '\n')) != NULL ? text + 1 : NULL;
    if (text == NULL)
        return 0;
    return sodium_base642bin(out, n, text, strcspn(text, "\r\n"), NULL, &got, NULL,
                             sodium_base64_VARIANT_ORIGINAL) == 0 && got == n;
}

int main(int argc, char **argv)
{
    char key_text[1024], sig_text[4096], sig_name[4096];
    unsigned char key[42], sig[74], global[64], digest[64], signed_part[64 + 1024];
    if (argc != 4 || sodium_init() < 0)
        return 1;
    snprintf(sig_name, sizeof sig_name, "%s.minisig", argv[2]);
    const int in = open(argv[2], O_RDONLY);
    const long size = in < 0 ? -1 : (long)read(in, image, sizeof image);
    if (in < 0 || close(in) != 0 || size < 40 || slurp(argv[1], key_text, sizeof key_text) < 0 ||
        slurp(sig_name, sig_text, sizeof sig_text) < 0 || !line_bytes(key_text, 1, key, sizeof key) ||
        !line_bytes(sig_text, 1, sig, sizeof sig) || !line_bytes(sig_text, 3, global, sizeof global) ||
        memcmp(key, "Ed", 2) != 0 || memcmp(sig, "ED", 2) != 0 || memcmp(key + 2, sig + 2, 8) != 0)
        return 1;
    /* Ed25519 over the image's BLAKE2b-512, then over the signature and the
     * trusted comment. */
    crypto_generichash(digest, sizeof digest, image, (size_t)size, NULL, 0);
    const char *comment = strstr(sig_text, "\ntrusted comment: ");
    if (comment == NULL || crypto_sign_verify_detached(sig + 10, digest, sizeof digest, key + 10) != 0)
        return 1;
    comment += 18;
    const size_t clen = strcspn(comment, "\r\n");
    if (clen > 1024)
        return 1;
    memcpy(signed_part, sig + 10, 64);
    memcpy(signed_part + 64, comment, clen);
    if (crypto_sign_verify_detached(global, signed_part, 64 + clen, key + 10) != 0)
        return 1;
    /* The header's length and checksum: the sum of little-endian words. */
    const uint32_t len = image[32] | image[33] << 8 | image[34] << 16 | (uint32_t)image[35] << 24;
    const uint32_t stored = image[36] | image[37] << 8 | image[38] << 16 | (uint32_t)image[39] << 24;
    if (len > (unsigned long)size - 40)
        return 1;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < len; i += 4) {
        uint32_t w = 0;
        for (uint32_t k = 0; k < 4 && i + k < len; k++)
            w |= (uint32_t)image[40 + i + k] << 8 * k;
        sum += w;
    }
    if (sum != stored)
        return 1;
    char temp[4096];
    snprintf(temp, sizeof temp, "%s.tmp", argv[3]);
    const int out = open(temp, O_WRONLY | O_CREAT | O_EXCL, 0666);
    return out < 0 || write(out, image + 40, len) != (ssize_t)len || close(out) != 0 || rename(temp, argv[3]) != 0;
}
