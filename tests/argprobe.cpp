// Records how it was started: writes its argument count and first argument, and the
// descriptors it was handed beyond standard input, output and error, to
// $ARGPROBE_DIR/<own file name>.out, then exits.
#include <dirent.h>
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
    std::string inherited;
    if (DIR* fds = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(fds)) {
            int fd = std::atoi(e->d_name);
            if (e->d_name[0] != '.' && fd > 2 && fd != dirfd(fds))
                inherited += (inherited.empty() ? "" : ",") + std::to_string(fd);
        }
        closedir(fds);
    }
    std::FILE* f = std::fopen((std::string(dir) + "/" + name + ".out").c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "argc=%d argv0=[%s]\nfds=[%s]\n", argc,
                 argc > 0 && argv[0] ? argv[0] : "(null)", inherited.c_str());
    std::fclose(f);
    return 0;
}
