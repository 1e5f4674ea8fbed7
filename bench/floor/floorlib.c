/* The least a get or a durable set can do, in a small library of its own:
 * the floor that bench/run.sh measures the tool against. The set follows
 * the store's protocol: lock the file, write a new one beside it, flush it,
 * rename it over the old one, flush the directory. */
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define FLOOR_API __attribute__((visibility("default")))

/* Matched byte for byte with strstr, spaces included. sizeof counts the terminating null, hence
   the "- 1" wherever the value after the key is located. */
static const char kKey[] = "NCHAR_MAPPING = ";

/* snprintf returns the length the whole path would have had, so a result of size or more means it
   was cut off, and that is refused rather than opened under a shortened name. */
static int PathJoin(char *path, size_t size, const char *name, const char *suffix)
{
    const char *dir = getenv("DBCLIENT_INSTANCE");
    int length = snprintf(path, size, "%s/%s%s", dir ? dir : ".", name, suffix);
    return length >= 0 && (size_t)length < size ? 0 : -1;
}

/* Makes a single read of at most size - 1 bytes, which leaves room for the null that strstr needs.
   On a failed read text stays unset, so callers look at the length first. */
static ssize_t TextRead(int fd, char *text, size_t size)
{
    ssize_t length = read(fd, text, size - 1);
    if (length >= 0)
        text[length] = '\0';
    return length;
}

FLOOR_API int FloorGet(const char *name, unsigned *value)
{
    char path[4096];
    char text[4096];
    if (PathJoin(path, sizeof path, name, ".cfg") != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t length = TextRead(fd, text, sizeof text);
    close(fd);
    const char *at = length > 0 ? strstr(text, kKey) : NULL;
    if (!at)
        return -1;
    *value = (unsigned)strtoul(at + sizeof kKey - 1, NULL, 10);
    return 0;
}

FLOOR_API int FloorSet(const char *name, unsigned value)
{
    char path[4096];
    char temp[4200];
    char text[4096];
    char newText[4200];
    if (PathJoin(path, sizeof path, name, ".cfg") != 0)
        return -1;
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    struct stat st;
    ssize_t length = -1;
    /* The lock comes before the read and lasts until fd is closed at the end, after the rename. A
       failure here leaves length at -1 and ends in the same exit as a missing key. */
    if (flock(fd, LOCK_EX) == 0 && fstat(fd, &st) == 0)
        length = TextRead(fd, text, sizeof text);
    char *at = length > 0 ? strstr(text, kKey) : NULL;
    if (!at) {
        close(fd);
        return -1;
    }
    at += sizeof kKey - 1;
    const char *rest = at + strcspn(at, "\n");
    /* Joins the text through the key, the new number and the rest from the line's end. With value
       0, "NCHAR_MAPPING = 1\n" splits into "NCHAR_MAPPING = ", "0" and "\n". */
    int newLength = snprintf(newText, sizeof newText, "%.*s%u%s", (int)(at - text), text, value, rest);
    int status = -1;
    int out = -1;
    if (newLength > 0 && (size_t)newLength < sizeof newText &&
        snprintf(temp, sizeof temp, "%s.%u.new", path, (unsigned)getuid()) < (int)sizeof temp)
        out = open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out >= 0) {
        /* The data is flushed before the rename, so that the name never refers to contents still
           unwritten. A short write counts as a failure. */
        int written = fchmod(out, st.st_mode & 07777) == 0 && write(out, newText, (size_t)newLength) == newLength &&
                      fsync(out) == 0;
        if (close(out) == 0 && written && rename(temp, path) == 0)
            status = 0;
        else
            unlink(temp);
    }
    if (status == 0) {
        char *slash = strrchr(path, '/');
        *slash = '\0';
        /* The rename itself lasts only once the directory is flushed. A failure here returns -1
           although the new file is already in place. */
        int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0 || fsync(dir) != 0)
            status = -1;
        if (dir >= 0)
            close(dir);
    }
    close(fd);
    return status;
}
