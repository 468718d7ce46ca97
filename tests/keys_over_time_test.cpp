// Keys over time, black-box: revocation statements made by swugimg revoke
// and by minisign, several signatures and --threshold, the security counter
// and expiry in trusted comments written by swugimg sign and by minisign -t.
#include <gtest/gtest.h>

#include "harness.h"

namespace {

const std::string PAYLOAD = pattern(5000);

// A sandbox with fw.img and four unencrypted minisign keys, a to d.
// Scripts find swugimg in $SWUGIMG, and these functions:
//   sig KEY [MINISIGN OPTIONS]     a signature of fw.img by KEY, on standard output
//   statement KEY                  the bytes a revocation statement of KEY signs
//   id KEY                         KEY's id as minisign prints it
struct Signers {
    Sandbox box;
    // Builds the sandbox every row runs in: exports the companion command as SWUGIMG, writes
    // fw.img, then makes keys a to d with -W, so no password is asked. A failed keygen is only
    // recorded through EXPECT, because gtest's fatal assertions cannot be used in a constructor.
    Signers()
    {
        // The words are joined with spaces, so scripts expand $SWUGIMG unquoted and the shell
        // splits it back into words.
        std::string program;
        for (const std::string &w : companion_command())
            program += w + " ";
        // Overwrite is 1, so each new Signers replaces the previous value in the process
        // environment.
        setenv("SWUGIMG", program.c_str(), 1);
        box.put("fw.img", sound_image(1, "QUILMO SW 1.0.3", PAYLOAD));
        // The loop exits at the first key that fails, so the status reports it rather than the
        // last key's result.
        const Result r = sh("for k in a b c d; do minisign -G -W -p $k.pub -s $k.sec >/dev/null || exit 1; done");
        EXPECT_EQ(r.status, 0) << r.err;
    }
    Result sh(const std::string &script) const
    {
        // Built once and prepended to every script. sig signs into sig.tmp and cats it, so only
        // the signature reaches standard output. statement prints the marker and a NUL, then the
        // decoded second line of KEY.pub. id takes bytes 2 to 9 of the last base64 word of KEY.pub
        // as a little-endian integer and prints them as 16 uppercase hex digits.
        static const std::string functions =
            "sig() { k=$1; shift; minisign -S -s $k.sec -m fw.img -x sig.tmp \"$@\" >/dev/null && cat sig.tmp && rm sig.tmp; }; "
            "statement() { printf 'swugimg-revoke-v1\\0'; sed -n 2p $1.pub | base64 -d; }; "
            "id() { python3 -c \"import base64,sys; b=base64.b64decode(open(sys.argv[1]).read().split()[-1]); "
            "print('%016X' % int.from_bytes(b[2:10], 'little'))\" $1.pub; }; ";
        // sh -c runs the functions and the script in one shell, so the script can call sig,
        // statement and id.
        return box.run_command({"sh", "-c", functions + script});
    }
    std::string id(const std::string &key) const
    {
        std::string out = sh("id " + key).out;
        // Drops the trailing newline. If the output is empty, size()-1 wraps to npos and substr
        // returns the empty string.
        return out.substr(0, out.size() - 1);
    }
};

// Wrapped in do/while so it acts as one statement. GTEST_SKIP returns from the enclosing function,
// so this must sit in a test body. base64 is checked only on Windows, and only statement() uses
// it.
#define NEEDS_MINISIGN()                                                                  \
    do {                                                                                  \
        if (!on_path("minisign") || !on_path("python3"))                                  \
            GTEST_SKIP() << "needs minisign and python3 (Debian packages of those names)"; \
        if (testing_windows() && !on_path("base64"))                                      \
            GTEST_SKIP() << "needs base64 (Debian package coreutils)";                    \
    } while (0)

// One case: a script that makes signatures and statements, the arguments given to check and
// extract, and the expected results.
struct Row {
    std::string name, prepare, check;  // check: the options and names after "check"
    std::string out;                   // its line, <a> to <d> the key ids
    std::string err = "";              // what standard error must hold, or "" for nothing
};

// Each row gets a fresh Signers, so its keys and ids differ from every other row's. That is why
// the placeholders are substituted only after the keys exist.
void run_rows(const std::vector<Row> &rows)
{
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Signers s;
        if (!row.prepare.empty()) {
            // ASSERT returns from run_rows, so a failed prepare also stops every later row.
            ASSERT_EQ(s.sh(row.prepare).status, 0) << row.prepare;
        }
        // The snapshot is taken after prepare, so only what the verb itself writes is compared.
        const Tree before = s.box.tree();
        std::string want = row.out;
        // Each three-character placeholder is replaced until none is left. For example, "FAILED
        // (revoked key <a>)" becomes "FAILED (revoked key " followed by a's 16 hex digits and ")".
        for (const char *k : {"a", "b", "c", "d"})
            for (size_t at; (at = want.find(std::string("<") + k + ">")) != std::string::npos;)
                want.replace(at, 3, s.id(k));
        // Both verbs must reach the same verdict; only check prints the line, and only extract
        // writes out.bin.
        for (const std::string verb : {"check", "extract"}) {
            // Success is only the exact line "fw.img: OK\n". Any other expected line means exit
            // status 1.
            const bool ok = want == "fw.img: OK\n";
            const Result r = s.sh("$SWUGIMG " + verb + " " + row.check + (verb == "extract" ? " out.bin" : ""));
            EXPECT_EQ(r.status, ok ? 0 : 1) << verb << ": " << r.err;
            if (verb == "check") {
                EXPECT_EQ(r.out, want);
            }
            // Only check must leave standard error empty when no error text is expected; extract
            // may print anything there.
            if (row.err.empty() && verb == "check") {
                EXPECT_EQ(r.err, "");
            }
            // find("") returns 0, so this passes for rows with no expected error.
            EXPECT_NE(r.err.find(row.err), std::string::npos) << verb << ": " << r.err;
            // The tree must be unchanged, except that a successful extract adds out.bin holding
            // PAYLOAD. A failed extract must leave no output at all.
            Tree after = before;
            if (verb == "extract" && ok)
                after["out.bin"] = PAYLOAD;
            EXPECT_TRUE(same_tree(s.box.tree(), after)) << verb;
            (void)s.sh("rm -f out.bin");
        }
    }
}

TEST(SwugimgKeysOverTime, RevocationStatements)
{
    NEEDS_MINISIGN();
    // Prefix that puts a's signature in fw.img.minisig before each row's own steps.
    const std::string by_a = "sig a >fw.img.minisig && ";
    const std::string ok = "fw.img: OK\n", revoked = "fw.img: FAILED (revoked key <a>)\n";
    // The first four rows revoke a, and a folder of statements is scanned with a warning for each
    // bad entry. The next six leave a in force and only warn. The last two show that revoking a
    // removes its signature from the count.
    run_rows({
        {"made_by_revoke", by_a + "$SWUGIMG revoke -s a.sec a.revoked", "-p a.pub --revoked a.revoked fw.img", revoked},
        {"made_by_minisign", by_a + "statement a >s.bin && minisign -S -s a.sec -m s.bin -x a.revoked >/dev/null",
         "-p a.pub --revoked a.revoked fw.img", revoked},
        {"made_by_minisign_over_the_bytes_themselves",
         by_a + "statement a >s.bin && minisign -S -l -s a.sec -m s.bin -x a.revoked >/dev/null",
         "-p a.pub --revoked a.revoked fw.img", revoked},
        {"in_a_folder_with_garbage",
         by_a + "mkdir r r/sub && $SWUGIMG revoke -s a.sec r/a.revoked && echo hello >r/README && : >r/empty && "
                "head -c 100 r/a.revoked >r/truncated",
         "-p a.pub --revoked r fw.img", revoked, "truncated: warning: not a revocation statement"},
        // None of these revoke anything, and the run goes on.
        {"made_by_another_key",
         by_a + "statement a >s.bin && minisign -S -s b.sec -m s.bin -x forged >/dev/null",
         "-p a.pub -p b.pub --revoked forged fw.img", ok, "forged: warning: not a revocation statement of a key given"},
        {"of_a_key_not_given", by_a + "$SWUGIMG revoke -s b.sec b.revoked", "-p a.pub --revoked b.revoked fw.img", ok},
        {"truncated", by_a + "$SWUGIMG revoke -s a.sec a.revoked && head -c 100 a.revoked >t && mv t a.revoked",
         "-p a.pub --revoked a.revoked fw.img", ok, "a.revoked: warning: not a revocation statement"},
        {"another_key_named_in_its_comment",
         by_a + "statement a >s.bin && minisign -S -s a.sec -m s.bin -x a.revoked -t \"revoke:$(id b)\" >/dev/null",
         "-p a.pub -p b.pub --revoked a.revoked fw.img", ok, "a.revoked: warning"},
        {"a_signature_of_the_image", by_a + "cp fw.img.minisig not-a-statement",
         "-p a.pub --revoked not-a-statement fw.img", ok, "not-a-statement: warning"},
        {"missing", by_a + ":", "-p a.pub --revoked missing fw.img", ok,
         "missing: warning: cannot read, so ignored: No such file or directory"},
        // With a signer that is not revoked, one signature is enough; two are not.
        {"beside_a_signer_not_revoked",
         "{ sig a; sig b; } >fw.img.minisig && $SWUGIMG revoke -s a.sec a.revoked",
         "-p a.pub -p b.pub --revoked a.revoked fw.img", ok},
        {"beside_a_signer_not_revoked_two_needed",
         "{ sig a; sig b; } >fw.img.minisig && $SWUGIMG revoke -s a.sec a.revoked",
         "-p a.pub -p b.pub --threshold 2 --revoked a.revoked fw.img", "fw.img: FAILED (too few signatures (1 of 2))\n"},
    });
}

// Three keys with threshold 2: distinct known keys must verify. A second signature by a counts
// once, so the result is 1 of 2. An unknown key's signature is skipped.
TEST(SwugimgKeysOverTime, Thresholds)
{
    NEEDS_MINISIGN();
    const std::string ok = "fw.img: OK\n";
    const std::string three = "-p a.pub -p b.pub -p c.pub --threshold 2 fw.img";
    run_rows({
        {"two_of_three", "{ sig a; sig b; } >fw.img.minisig", three, ok},
        {"one_of_three", "sig a >fw.img.minisig", three, "fw.img: FAILED (too few signatures (1 of 2))\n"},
        {"the_same_key_twice", "{ sig a; sig a -t again; } >fw.img.minisig", three,
         "fw.img: FAILED (too few signatures (1 of 2))\n"},
        {"beside_an_unknown_key", "{ sig d; sig a; sig c; } >fw.img.minisig", three, ok},
        {"beside_a_bad_signature", "{ sig a -t 'release 1'; sig b; sig c; } >fw.img.minisig && sed -i '3s/1$/2/' fw.img.minisig",
         three, ok},
        // Where one is asked for and none counts, the most telling reason of
        // the signatures': a known key's before an unknown one's.
        {"the_most_telling_reason",
         "cp fw.img other.img && echo x >>other.img && minisign -S -s a.sec -m other.img -x o.sig >/dev/null && "
         "{ sig d; cat o.sig; } >fw.img.minisig",
         "-p a.pub fw.img", "fw.img: FAILED (signature mismatch)\n"},
        {"unknown_keys_only", "{ sig d; sig c; } >fw.img.minisig", "-p a.pub fw.img", "fw.img: FAILED (unknown key <d>)\n"},
    });
}

// The security counter and the expiry, in trusted comments written by
// swugimg sign and by minisign -t, judged only once verified.
TEST(SwugimgKeysOverTime, CounterAndExpiry)
{
    NEEDS_MINISIGN();
    const std::string ok = "fw.img: OK\n";
    // sign is a prefix for rows that sign with swugimg under key a.
    const std::string sign = "$SWUGIMG sign -s a.sec ", tab = "\"$(printf 'timestamp:1\\t')";
    // 2030-01-01T00:00:00Z is Unix time 1893456000. An expiry equal to --now passes, and
    // 1893456001 fails. 4294967296 is one past the largest counter that UsageErrors allows.
    run_rows({
        {"counter_as_high", sign + "--seccnt 5 fw.img", "-p a.pub --min-seccnt 5 fw.img", ok},
        {"counter_higher", sign + "--seccnt 6 fw.img", "-p a.pub --min-seccnt 5 fw.img", ok},
        {"counter_too_low", sign + "--seccnt 4 fw.img", "-p a.pub --min-seccnt 5 fw.img",
         "fw.img: FAILED (security counter too low)\n"},
        {"no_counter", sign + "fw.img", "-p a.pub --min-seccnt 0 fw.img", "fw.img: FAILED (no security counter)\n"},
        {"counter_unasked", sign + "--seccnt 4 fw.img", "-p a.pub fw.img", ok},
        {"counter_by_minisign", "sig a -t 'seccnt:9' >fw.img.minisig", "-p a.pub --min-seccnt 9 fw.img", ok},
        {"counter_not_a_number", "sig a -t \"$(printf 'seccnt:12a')\" >fw.img.minisig", "-p a.pub --min-seccnt 9 fw.img",
         "fw.img: FAILED (malformed security counter)\n"},
        {"counter_twice", "sig a -t \"$(printf 'seccnt:9\\tseccnt:9')\" >fw.img.minisig", "-p a.pub --min-seccnt 9 fw.img",
         "fw.img: FAILED (malformed security counter)\n"},
        {"counter_past_32_bits", "sig a -t seccnt:4294967296 >fw.img.minisig", "-p a.pub --min-seccnt 9 fw.img",
         "fw.img: FAILED (malformed security counter)\n"},
        // After the structure and the other policies.
        {"counter_after_the_version", sign + "--seccnt 4 fw.img", "-p a.pub --min-seccnt 5 --min-version 'QUILMO SW 2' fw.img",
         "fw.img: FAILED (version too old (1.0.3 < 2))\n"},
        {"not_yet_expired", sign + "--expires 2030-01-01T00:00:00Z fw.img", "-p a.pub --now 2029-12-31T23:59:59Z fw.img", ok},
        {"expires_this_second", sign + "--expires 1893456000 fw.img", "-p a.pub --now 1893456000 fw.img", ok},
        {"expired", sign + "--expires 2030-01-01T00:00:00Z fw.img", "-p a.pub --now 1893456001 fw.img",
         "fw.img: FAILED (signature expired)\n"},
        {"expired_by_minisign", "sig a -t expires:1000 >fw.img.minisig", "-p a.pub fw.img",
         "fw.img: FAILED (signature expired)\n"},
        {"expiry_negative", "sig a -t expires:-1 >fw.img.minisig", "-p a.pub fw.img",
         "fw.img: FAILED (malformed expiry)\n"},
        {"expiry_among_fields", "sig a -t \"$(printf 'timestamp:1\\texpires:1000\\tfile:x')\" >fw.img.minisig",
         "-p a.pub --now 999 fw.img", ok},
        // An expired signature does not count; another key's can.
        {"expired_beside_a_fresh_one",
         "{ sig a -t expires:1000; sig b -t expires:5000; } >fw.img.minisig", "-p a.pub -p b.pub --now 2000 fw.img", ok},
        {"expired_beside_a_fresh_one_two_needed",
         "{ sig a -t expires:1000; sig b -t expires:5000; } >fw.img.minisig",
         "-p a.pub -p b.pub --threshold 2 --now 2000 fw.img", "fw.img: FAILED (signature expired)\n"},
    });
}

// What only judges signatures needs a key; a value that is not one is
// refused before any image is read.
TEST(SwugimgKeysOverTime, UsageErrors)
{
    // Each row is expected to exit with status 2 and to have err somewhere in standard error.
    const struct {
        std::string args, err;
    } table[] = {
        {"--min-seccnt 1 fw.img", "judges signatures, and needs a key given with -p or -P: --min-seccnt"},
        {"--threshold 1 fw.img", "needs a key given with -p or -P: --threshold"},
        {"--now 1 fw.img", "needs a key given with -p or -P: --now"},
        {"--revoked x fw.img", "needs a key given with -p or -P: --revoked"},
        {"-p a.pub --threshold 2 fw.img", "the threshold is more than the keys given"},
        {"-p a.pub -p a.pub --threshold 2 fw.img", "the threshold is more than the keys given"},
        {"-p a.pub --threshold 0 fw.img", "the threshold is a number from 1 to 64"},
        {"-p a.pub --min-seccnt -1 fw.img", "the security counter is a number from 0 to 4294967295"},
        {"-p a.pub --now 2030-13-01T00:00:00Z fw.img", "a time is a Unix time"},
        {"-p a.pub --now 2030-01-01 fw.img", "a time is a Unix time"},
    };
    // Only minisign is needed here, because Signers makes the keys and every row stops before any
    // signature is judged.
    if (!on_path("minisign"))
        GTEST_SKIP() << "needs minisign (Debian package minisign)";
    // A single sandbox serves all rows, since none of them writes a file.
    Signers s;
    for (const auto &row : table) {
        const Result r = s.sh("$SWUGIMG check " + row.args);
        EXPECT_EQ(r.status, 2) << row.args;
        EXPECT_NE(r.err.find(row.err), std::string::npos) << row.args << ": " << r.err;
    }
}

// --json: the key that counted first, every key that counted, and the
// fields of the comment shown.
TEST(SwugimgKeysOverTime, Json)
{
    NEEDS_MINISIGN();
    Signers s;
    // Order d, b, a: d is unknown, so b is the first key that counts and a the second. b's comment
    // holds a tab between its two fields.
    ASSERT_EQ(s.sh("{ sig d; sig b -t \"$(printf 'seccnt:3\\texpires:4000000000')\"; sig a; } >fw.img.minisig").status, 0);
    const Result r = s.sh("$SWUGIMG check --json -p a.pub -p b.pub -p c.pub --threshold 2 fw.img");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string b = s.id("b"), a = s.id("a");
    EXPECT_NE(r.out.find("\"reason\":null,\"signed\":true,\"key_id\":\"" + b + "\",\"signers\":[\"" + b + "\",\"" + a +
                         "\"],\"trusted_comment\":\"seccnt:3\\u0009expires:4000000000\",\"seccnt\":3,\"expires\":4000000000,"),
              std::string::npos)
        << r.out;
}

}  // namespace
