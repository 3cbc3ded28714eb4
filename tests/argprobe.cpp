// Records how it was started: writes its argument count and first argument to
// $ARGPROBE_DIR/<own file name>.out, then exits.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    const char* dir = std::getenv("ARGPROBE_DIR");
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (!dir || n <= 0) return 1;
    self[n] = '\0';
    std::string name = self;
    name = name.substr(name.rfind('/') + 1);
    std::FILE* f = std::fopen((std::string(dir) + "/" + name + ".out").c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "argc=%d argv0=[%s]\n", argc, argc > 0 && argv[0] ? argv[0] : "(null)");
    std::fclose(f);
    return 0;
}
