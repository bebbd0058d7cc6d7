#include <cstdio>

int main()
{
    std::fputs("usage: lumenfold-audio [mix|mic|system]\n", stderr);
    return 2;
}
