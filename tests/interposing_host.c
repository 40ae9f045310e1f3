/* SPDX-License-Identifier: MIT */
/* A host that has functions of its own named like the library's internal ones. libraop.so must
 * neither export those names nor call the host's functions in their place: raop_init_from_keyfile
 * still reads the key file given as the argument and returns a receiver, and none of the host's
 * functions below is called. Exits 0 when so, 1 otherwise. */
#include <raop/raop.h>

#include <stddef.h>
#include <stdio.h>

static int taken_over;

/* Each stands in for a library function of the same name and fails as loudly as a host's
 * unrelated function would. */
int utils_read_file(char **buffer, const char *path);
int utils_read_file(char **buffer, const char *path)
{
    (void)buffer;
    (void)path;
    taken_over++;
    return -1;
}

void *rsakey_init_pem(const char *pem);
void *rsakey_init_pem(const char *pem)
{
    (void)pem;
    taken_over++;
    return NULL;
}

void *rsapem_init(const char *pem);
void *rsapem_init(const char *pem)
{
    (void)pem;
    taken_over++;
    return NULL;
}

int base64_decode(void *base64, unsigned char **dst, const char *src, int srclen);
int base64_decode(void *base64, unsigned char **dst, const char *src, int srclen)
{
    (void)base64;
    (void)dst;
    (void)src;
    (void)srclen;
    taken_over++;
    return -1;
}

void *logger_init(void);
void *logger_init(void)
{
    taken_over++;
    return NULL;
}

void *httpd_init(void *logger, void *callbacks, int max_connections, int use_rtsp);
void *httpd_init(void *logger, void *callbacks, int max_connections, int use_rtsp)
{
    (void)logger;
    (void)callbacks;
    (void)max_connections;
    (void)use_rtsp;
    taken_over++;
    return NULL;
}

int netutils_init(void);
int netutils_init(void)
{
    taken_over++;
    return -1;
}

static void *on_open(void *opaque, int bits, int channels, int samplerate)
{
    (void)opaque;
    (void)bits;
    (void)channels;
    (void)samplerate;
    return NULL;
}

static void on_write(void *opaque, void *handle, const void *data, int datalen)
{
    (void)opaque;
    (void)handle;
    (void)data;
    (void)datalen;
}

static void on_close(void *opaque, void *handle)
{
    (void)opaque;
    (void)handle;
}

int main(int argc, char **argv)
{
    raop_callbacks_t callbacks = {0};
    raop_t *raop;

    if (argc != 2) {
        fprintf(stderr, "usage: %s KEYFILE\n", argv[0]);
        return 2;
    }
    callbacks.audio_open = on_open;
    callbacks.audio_write = on_write;
    callbacks.audio_close = on_close;
    raop = raop_init_from_keyfile(1, &callbacks, argv[1]);
    if (!raop) fprintf(stderr, "raop_init_from_keyfile returned NULL\n");
    if (taken_over) fprintf(stderr, "the library called %d of the host's functions\n", taken_over);
    raop_destroy(raop);
    if (!raop || taken_over) return 1;
    printf("host functions named like internal ones left alone\n");
    return 0;
}
