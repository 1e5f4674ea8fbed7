/* floor -v|-u NAME: prints what ncmtool prints for a get or a set that
 * succeeds, through the floor library. */
#include <stdio.h>
#include <string.h>

int FloorGet(const char *name, unsigned *value);
int FloorSet(const char *name, unsigned value);

int main(int argc, char *argv[])
{
    if (argc != 3 || (strcmp(argv[1], "-v") != 0 && strcmp(argv[1], "-u") != 0)) {
        fputs("usage: floor -v|-u NAME\n", stderr);
        return 8;
    }
    int set = argv[1][1] == 'u';
    unsigned value = 0;
    printf("  %s DB Config. fields for the \"%s\" database:\n", set ? "Set" : "Get", argv[2]);
    if ((set ? FloorSet(argv[2], 0) : FloorGet(argv[2], &value)) != 0)
        return 1;
    printf("    NCHAR_MAPPING  = %u\n", value);
    return fclose(stdout) != 0;
}
