/* What the toolchain alone puts into a program and a library. */
#include <stdio.h>

#ifdef PLAIN_LIBRARY
int PlainValue(void)
{
    return 1;
}
#else
int main(void)
{
    return puts("plain") < 0;
}
#endif
