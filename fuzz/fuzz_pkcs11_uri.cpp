// Fuzzes the PKCS#11 URI parser: the input is a URI, up to a zero byte.
// Whatever the input, nothing may crash or read out of bounds, every value
// it takes lies in the URI's own decoded text, and a URI it takes means the
// same once every value is percent-encoded again: the decoding is exact.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "pkcs11_uri.h"

namespace {

void fail(const char *what)
{
    fprintf(stderr, "fuzz_pkcs11_uri: %s\n", what);
    abort();
}

std::string encoded(const char *v, size_t n)
{
    std::string out;
    char e[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(e, sizeof e, "%%%02X", (unsigned char)v[i]);
        out += e;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *d, size_t n)
{
    static PKCS11_URI u, again;
    char why[256];
    std::string uri(reinterpret_cast<const char *>(d), strnlen(reinterpret_cast<const char *>(d), n));

    if (!parse_pkcs11_uri(uri.c_str(), &u, why, sizeof why))
        return 0;
    const struct {
        const char *name, *value;
        bool query;
    } texts[] = {{"token", u.token, false}, {"object", u.object, false}, {"serial", u.serial, false},
                 {"module-path", u.module_path, true}, {"pin-value", u.pin_value, true}};
    std::string path, query;
    for (const auto &t : texts) {
        if (t.value == nullptr)
            continue;
        if (t.value < u.text || t.value >= u.text + sizeof u.text)
            fail("a value outside the URI's text");
        std::string &part = t.query ? query : path;
        part += (part.empty() ? "" : t.query ? "&" : ";") + std::string(t.name) + "=" + encoded(t.value, strlen(t.value));
    }
    if (u.has_id)
        path += (path.empty() ? "" : ";") + std::string("id=") + encoded(reinterpret_cast<const char *>(u.id), u.id_len);
    const std::string rebuilt = "pkcs11:" + path + (query.empty() ? "" : "?" + query);
    if (rebuilt.size() > PKCS11_URI_MAX)
        return 0;
    if (!parse_pkcs11_uri(rebuilt.c_str(), &again, why, sizeof why))
        fail("refused the URI encoded again");
    const char *pairs[][2] = {{u.token, again.token}, {u.object, again.object}, {u.serial, again.serial},
                              {u.module_path, again.module_path}, {u.pin_value, again.pin_value}};
    for (const auto &p : pairs)
        if ((p[0] == nullptr) != (p[1] == nullptr) || (p[0] != nullptr && strcmp(p[0], p[1]) != 0))
            fail("a value that reads otherwise encoded again");
    if (u.has_id != again.has_id || u.id_len != again.id_len || memcmp(u.id, again.id, u.id_len) != 0)
        fail("an id that reads otherwise encoded again");
    return 0;
}
