// Keys in PKCS#11 tokens, through the helper program swugimg-pkcs11.
#include "signing.h"

bool open_token(const char *, const char *, const char *, SIGNER *s, REFUSAL *why)
{
    s->kind = TOKEN;
    return refuse(why, 2, NULL, "PKCS#11 tokens are not supported yet");
}

bool token_signs(SIGNER *, const uint8_t *, size_t, uint8_t *, REFUSAL *why)
{
    return refuse(why, 2, NULL, "PKCS#11 tokens are not supported yet");
}

void close_token(SIGNER *)
{
}
