// The Windows "$6$" check: the published SHA-crypt test vectors, and hashes
// that crypt(3) of the POSIX build makes and verifies.
#include <gtest/gtest.h>

#include "settings/sha512crypt.h"

// Every case is hashed twice, from its bare setting and from its finished hash, and both must give
// the same string. The salt is cut at sixteen characters: saltstringsaltstring comes back as
// saltstringsaltst.
TEST(Sha512Crypt, PublishedVectorsAndPosixHashes) {
    struct Case {
        // A setting may end with or without a closing $. A rounds= part is repeated in the hash
        // when the setting names one, even rounds=5000; without one the hash has none.
        const char *setting, *password, *hash;
    } cases[] = {
        {"$6$saltstring", "Hello world!",
         "$6$saltstring$svn8UoSVapNtMuq1ukKS4tPQd8iKwSMHWjl/O817G3uBnIFNjnQJuesI68u4OTLiBFdcbYEdFCoEOfaS35inz1"},
        {"$6$rounds=10000$saltstringsaltstring", "Hello world!",
         "$6$rounds=10000$saltstringsaltst$OW1/O6BYHV6BcXZu8QVeXbDWra3Oeqh0sbHbbMCVNSnCM/UrjmM0Dp8vOuZeHBy/YTBmSK6H9qs/y3RnOaw5v."},
        {"$6$rounds=5000$toolongsaltstring", "This is just a test",
         "$6$rounds=5000$toolongsaltstrin$lQ8jolhgVRVhY4b5pZKaysCLi0QBxGoNeKQzQ3glMhwllF7oGDZxUhx1yxdYcz/e1JSbq3y6JMxxl8audkUEm0"},
        {"$6$rounds=1400$anotherlongsaltstring",
         "a very much longer text to encrypt.  This one even stretches over morethan one line.",
         "$6$rounds=1400$anotherlongsalts$POfYwTEok97VWcjxIiSOjiykti.o/pQs.wPvMxQ6Fm7I6IoYN3CmLs66x9t0oSwbtEW7o7UmJEiDwGqd8p4ur1"},
        {"$6$rounds=77777$short", "we have a short salt string but not a short password",
         "$6$rounds=77777$short$WuQyW2YR.hBNpjjRhpYD/ifIw05xdfeEyQoMxIXbkvr0gge1a1x3yRULJ5CCaUeOxFmtlcGZelFl5CxtgfiAc0"},
        {"$6$rounds=123456$asaltof16chars..", "a short string",
         "$6$rounds=123456$asaltof16chars..$BtCwjqMJGx5hrJhZywWvt0RLE8uZ4oPwcelCjmw2kSYu.Ec6ycULevoBK25fs2xXgMNrCzIMVcgEJAstJeonj1"},
        // Made by crypt(3) on the POSIX build: a UTF-8 password, and the demo's.
        {"$6$qxmsalt$", "\xe5\xaf\x86\xe7\xa0\x81",
         "$6$qxmsalt$08pGq1g21KuzlWZenJ6DZ52j5WVbqRf82LLWfNoxVDwa4kpeZk7KFAkK81wKiJJ.C6dULlP5rMOyoxTbfz1a9/"},
        {"$6$abcdefgh$", "246810",
         "$6$abcdefgh$eNsHrVaWW33FBVE87ycRtPT6nZw6uZ1rzUx5QlFrpU1fY2PHdh4tcJdLSSj3x2AaXkqdChNR.7W6KRwAMUlbo."},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(sha512_crypt(c.password, c.setting), c.hash) << c.setting;
        // A verifier has only the stored hash, so the digest after the salt must be ignored when
        // the hash serves as the setting.
        EXPECT_EQ(sha512_crypt(c.password, c.hash), c.hash) << "verifying with the hash as setting";
    }
    // A setting with another prefix gives the marker *0 in place of a hash.
    EXPECT_EQ(sha512_crypt("x", "$1$md5salt$"), "*0");
}
