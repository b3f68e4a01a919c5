/* A C program of the PHP module's kind, built against an installed tree
 * with nothing but the pkg-config flags of orvo: prints the CRC-32 of each
 * argument as the installed library computes it, with the initial register
 * of the image headers (0), as eight hexadecimal digits per line. */
#include <orvo/orvo.h>

#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const size_t length = strlen(argv[i]);
        printf("%08x\n", (unsigned)orvo_crc32(argv[i], (int32_t)length, 0));
    }
    return 0;
}
