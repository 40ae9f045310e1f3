/* SPDX-License-Identifier: MIT */
/* wav_receiver: the smallest useful host of the raop library, in C.
 *
 * Usage: wav_receiver KEYFILE OUT.wav [PORT]
 *
 * Starts a receiver with the RSA private key in KEYFILE (PEM; make one with `openssl genrsa -out
 * key.pem 2048`) on PORT (default 0: any free port, which it prints), writes the audio of each
 * stream to OUT.wav (a new stream replaces the file) and prints the stream's events on standard
 * output. It stops on SIGINT or SIGTERM. It does not announce itself over DNS-SD (see dnssd.h), so a
 * sender is pointed at the address and port. Build: cc wav_receiver.c $(pkg-config --cflags --libs
 * raop). */
#define _POSIX_C_SOURCE 200809L /* sigwait, pthread_sigmask */

#include <raop/raop.h>

#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

/* One stream: its WAV file and how many bytes of audio it holds. */
struct stream {
    FILE *file;
    unsigned long bytes;
    int samplerate;
};

static const char *wav_path;

static void put_le(FILE *f, unsigned long value, int bytes)
{
    for (int i = 0; i < bytes; i++)
        fputc((int)((value >> (8 * i)) & 0xff), f);
}

/* The 44-byte header of 16-bit stereo PCM with `bytes` of audio. */
static void write_wav_header(FILE *f, unsigned long bytes, int samplerate)
{
    fputs("RIFF", f);
    put_le(f, 36 + bytes, 4);
    fputs("WAVEfmt ", f);
    put_le(f, 16, 4);
    put_le(f, 1, 2); /* PCM */
    put_le(f, 2, 2); /* channels */
    put_le(f, (unsigned long)samplerate, 4);
    put_le(f, (unsigned long)samplerate * 4, 4); /* bytes per second */
    put_le(f, 4, 2);                             /* bytes per frame */
    put_le(f, 16, 2);                            /* bits per sample */
    fputs("data", f);
    put_le(f, bytes, 4);
}

/* The callbacks run on the library's threads, one stream at a time here (max_clients is 1). */
static void *on_open(void *opaque, int bits, int channels, int samplerate)
{
    struct stream *s = calloc(1, sizeof *s);
    (void)opaque;
    printf("stream opened: %d bits, %d channels, %d Hz\n", bits, channels, samplerate);
    if (!s) return NULL;
    s->samplerate = samplerate;
    s->file = fopen(wav_path, "wb");
    if (!s->file)
        perror(wav_path);
    else
        write_wav_header(s->file, 0, samplerate);
    fflush(stdout);
    return s;
}

static void on_write(void *opaque, void *handle, const void *data, int datalen)
{
    struct stream *s = handle;
    const short *samples = data;
    (void)opaque;
    if (!s || !s->file) return;
    /* The samples come in host byte order; WAV wants little-endian. */
    for (int i = 0; i < datalen / 2; i++)
        put_le(s->file, (unsigned short)samples[i], 2);
    s->bytes += (unsigned long)datalen;
}

static void on_close(void *opaque, void *handle)
{
    struct stream *s = handle;
    (void)opaque;
    if (!s) return;
    if (s->file) {
        rewind(s->file); /* the header now gets the real length */
        write_wav_header(s->file, s->bytes, s->samplerate);
        fclose(s->file);
    }
    printf("stream closed: %lu bytes of audio in %s\n", s->bytes, wav_path);
    fflush(stdout);
    free(s);
}

static void on_flush(void *opaque, void *handle)
{
    (void)opaque;
    (void)handle;
    printf("flush\n");
    fflush(stdout);
}

static void on_volume(void *opaque, void *handle, float volume)
{
    (void)opaque;
    (void)handle;
    printf("volume %.1f dB\n", volume);
    fflush(stdout);
}

static void on_metadata(void *opaque, void *handle, const void *data, int datalen)
{
    (void)opaque;
    (void)handle;
    (void)data;
    printf("metadata: %d bytes\n", datalen);
    fflush(stdout);
}

static void on_coverart(void *opaque, void *handle, const void *data, int datalen)
{
    (void)opaque;
    (void)handle;
    (void)data;
    printf("cover art: %d bytes\n", datalen);
    fflush(stdout);
}

int main(int argc, char **argv)
{
    raop_callbacks_t callbacks = {0};
    const char hwaddr[6] = {0x02, 0x00, 0x00, 0x52, 0x41, 0x4f}; /* a locally administered address */
    unsigned short port;
    sigset_t stop_signals;
    int signal_number;
    raop_t *raop;

    if (argc < 3 || argc > 4) {
        fprintf(stderr, "usage: %s KEYFILE OUT.wav [PORT]\n", argv[0]);
        return 2;
    }
    wav_path = argv[2];
    port = (unsigned short)(argc == 4 ? atoi(argv[3]) : 0);
    callbacks.audio_open = on_open;
    callbacks.audio_write = on_write;
    callbacks.audio_close = on_close;
    callbacks.audio_flush = on_flush;
    callbacks.audio_volume = on_volume;
    callbacks.audio_metadata = on_metadata;
    callbacks.audio_coverart = on_coverart;

    /* Block the stop signals before the library starts its threads, so that they inherit the mask
     * and only sigwait below receives them. */
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, NULL);

    raop = raop_init_from_keyfile(1, &callbacks, argv[1]);
    if (!raop) {
        fprintf(stderr, "%s: not a readable RSA private key\n", argv[1]);
        return 1;
    }
    raop_set_log_level(raop, 4); /* warnings and errors, on standard error */
    if (raop_start(raop, &port, hwaddr, sizeof hwaddr, NULL) < 0) {
        fprintf(stderr, "cannot listen on port %u\n", port);
        raop_destroy(raop);
        return 1;
    }
    printf("raop %s listening on port %u\n", raop_version(), port);
    fflush(stdout);

    sigwait(&stop_signals, &signal_number);
    raop_stop(raop); /* closes a stream still running */
    raop_destroy(raop);
    return 0;
}
