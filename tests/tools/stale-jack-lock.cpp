// Leaves libjack's metadata database in /dev/shm with a lock that no living
// process holds, as a JACK client killed while it opens the database does:
// it creates the database the way libjack does, takes the database's handle
// lock for writing and dies by SIGKILL with the lock still held. Every JACK
// server or client that opens the database afterwards (in this /dev/shm)
// waits for that lock for good. Prints "stale lock in DIR" before it dies.
//
// For tests only, and only inside a private /dev/shm.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <db.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

int main() {
    const std::string dir = "/dev/shm/jack_db-" + std::to_string(getuid());
    mkdir(dir.c_str(), 0777);
    DB_ENV* env = nullptr;
    if (db_env_create(&env, 0) != 0 ||
        env->open(env, dir.c_str(), DB_CREATE | DB_INIT_LOCK | DB_INIT_MPOOL | DB_THREAD, 0) != 0) {
        std::printf("cannot open the database environment in %s\n", dir.c_str());
        return 1;
    }
    DB* db = nullptr;
    const std::string file = dir + "/metadata.db";
    if (db_create(&db, env, 0) != 0 ||
        db->open(db, nullptr, file.c_str(), nullptr, DB_HASH, DB_CREATE | DB_THREAD, 0666) != 0) {
        std::printf("cannot create %s\n", file.c_str());
        return 1;
    }
    DB_LOCK_ILOCK handle{};
    handle.pgno = 0; // the database's meta page, whose lock every opener shares
    handle.type = DB_HANDLE_LOCK;
    db->get_mpf(db)->get_fileid(db->get_mpf(db), handle.fileid);
    db->close(db, 0); // drops this process's own shared handle lock

    u_int32_t locker = 0;
    DBT object{};
    object.data = &handle;
    object.size = sizeof handle;
    DB_LOCK lock{};
    if (env->lock_id(env, &locker) != 0 ||
        env->lock_get(env, locker, DB_LOCK_NOWAIT, &object, DB_LOCK_WRITE, &lock) != 0) {
        std::printf("cannot take the database's lock\n");
        return 1;
    }
    std::printf("stale lock in %s\n", dir.c_str());
    std::fflush(stdout);
    raise(SIGKILL);
    return 1;
}
