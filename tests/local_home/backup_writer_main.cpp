// Writes one backup archive of a data folder, as the application does, so that a test can kill
// the process that writes it: backup_writer <data folder> <seconds>.
#include "local_home/backup_file.h"

#include <cstdio>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    auto written = local_home::write_backup_archive(argv[1], std::stoll(argv[2]));
    if (written.is_error()) {
        std::fprintf(stderr, "%s\n", written.error().detail.c_str());
        return 1;
    }
    return 0;
}
