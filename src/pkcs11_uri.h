// RFC 7512 PKCS#11 URIs, for swugimg and its helper swugimg-pkcs11:
//
//   pkcs11:token=release;object=fw-2026?module-path=/usr/lib/softhsm/libsofthsm2.so
//
// Path attributes after "pkcs11:", separated by ';', pick the key; query
// attributes after '?', separated by '&', say how to reach it. Every value
// is percent-decoded.
#ifndef SWUG_PKCS11_URI_H
#define SWUG_PKCS11_URI_H

#include <stddef.h>
#include <stdint.h>

#define PKCS11_URI_MAX 4096

// The attributes a URI gives; NULL, or not `has_`, where it gives none.
typedef struct {
    const char *token, *manufacturer, *serial, *model;  // of the token
    const char *library_manufacturer, *library_description;
    bool has_library_version;
    unsigned library_major, library_minor;
    const char *slot_description, *slot_manufacturer;
    bool has_slot_id;
    unsigned long slot_id;
    const char *object, *type;  // of the key: its label, "private" or "public"
    bool has_id;
    size_t id_len;
    uint8_t id[PKCS11_URI_MAX];  // its CKA_ID, any bytes
    const char *pin_source, *pin_value, *module_path, *module_name;
    char text[PKCS11_URI_MAX + 1];  // the values, decoded, each ended by a zero byte
} PKCS11_URI;

// Parses a URI. False with the reason in why (room bytes) where it is not
// one that names a key: not the grammar, an attribute given twice, a value
// that is not what its name needs, an unknown path attribute (which would
// match nothing), pin-source beside pin-value.
bool parse_pkcs11_uri(const char *uri, PKCS11_URI *u, char *why, size_t room);

#endif
