/* A scripted stand-in for the verbs library, loaded as "libibverbs.so" by
 * tests that put its directory first on LD_LIBRARY_PATH.
 *
 * FAKE_IBV_DEVICES="name:gids[:state],..." (default "fake0:2,fake1:3") lists
 * devices with one port each,
 * the number of non-zero GID entries (table length 8) and the port state
 * (default 4, active). Events are written by the test through
 * fake_ibv_push_event and read back by ibv_get_async_event from the
 * device's async_fd, a pipe. */
#include <infiniband/verbs.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#undef ibv_query_port

/* Entries past the eighth in FAKE_IBV_DEVICES are dropped without notice, because fake_load stops
   its loop at this bound. */
#define FAKE_MAX_DEVICES 8
#define FAKE_GID_TABLE 8

/* The public ibv_device sits inside each entry, so a device pointer handed to the caller maps back
   to its entry by address comparison in fake_of and ibv_open_device. */
struct fake_device {
    struct ibv_device dev;
    /* GID indexes below this count read back non-zero in ibv_query_gid. */
    int valid_gids;
    int state;
    /* Counts successful ibv_open_device calls; ibv_close_device leaves it as it is. */
    int opened;
    /* The read end becomes the context's async_fd. Both ends are -1 while the device is not open,
       so fake_ibv_push_event refuses it. */
    int pipe_fds[2];
};

static struct fake_device g_devices[FAKE_MAX_DEVICES];
/* -1 means the spec has not been parsed yet; fake_load parses it once, so later changes to the
   environment are not seen. */
static int g_count = -1;

/* A fixed-size record that is written to the pipe whole and read back whole. */
struct fake_event {
    int type;
    int port;
};

/* Example: "fake0:2,fake1:3" gives two active devices with 2 and 3 valid GIDs. "mlx:1:1" gives one
   device with state 1. A bare "x" gives 0 GIDs in the active state. */
static void fake_load(void)
{
    if (g_count >= 0) {
        return;
    }
    g_count = 0;
    const char *spec = getenv("FAKE_IBV_DEVICES");
    if (spec == NULL) {
        spec = "fake0:2,fake1:3";
    }
    /* strtok_r writes NULs into its input, so the spec is copied first; a spec longer than the
       buffer is cut short by snprintf. */
    char copy[512];
    snprintf(copy, sizeof(copy), "%s", spec);
    char *save = NULL;
    for (char *item = strtok_r(copy, ",", &save); item != NULL && g_count < FAKE_MAX_DEVICES;
         item = strtok_r(NULL, ",", &save)) {
        struct fake_device *d = &g_devices[g_count];
        memset(d, 0, sizeof(*d));
        d->state = IBV_PORT_ACTIVE;
        char *colon = strchr(item, ':');
        if (colon != NULL) {
            *colon = '\0';
            /* atoi stops at a second colon, so "2:1" yields 2 here. */
            d->valid_gids = atoi(colon + 1);
            char *second = strchr(colon + 1, ':');
            if (second != NULL) {
                d->state = atoi(second + 1);
            }
        }
        /* The first colon was already replaced by a NUL, so the name ends there; snprintf cuts it
           to the size of dev.name. */
        snprintf(d->dev.name, sizeof(d->dev.name), "%s", item);
        d->pipe_fds[0] = d->pipe_fds[1] = -1;
        ++g_count;
    }
}

/* Returns NULL for a context whose device is not one of ours, so the query functions fail with -1. */
static struct fake_device *fake_of(struct ibv_context *ctx)
{
    for (int i = 0; i < g_count; ++i) {
        if (&g_devices[i].dev == ctx->device) {
            return &g_devices[i];
        }
    }
    return NULL;
}

/* The extra calloc slot keeps the list NULL-terminated. With no devices, *num is 0 and the list is
   NULL. Entries point into the static table, so freeing the list frees only the array. */
struct ibv_device **ibv_get_device_list(int *num)
{
    fake_load();
    if (num != NULL) {
        *num = g_count;
    }
    if (g_count == 0) {
        return NULL;
    }
    struct ibv_device **list = calloc((size_t)g_count + 1, sizeof(*list));
    for (int i = 0; list != NULL && i < g_count; ++i) {
        list[i] = &g_devices[i].dev;
    }
    return list;
}

void ibv_free_device_list(struct ibv_device **list)
{
    free(list);
}

const char *ibv_get_device_name(struct ibv_device *device)
{
    return device->name;
}

/* The pipe is kept on the device rather than on the context, so events pushed by name reach the
   context opened last. */
struct ibv_context *ibv_open_device(struct ibv_device *device)
{
    for (int i = 0; i < g_count; ++i) {
        struct fake_device *d = &g_devices[i];
        if (&d->dev != device) {
            continue;
        }
        struct ibv_context *ctx = calloc(1, sizeof(*ctx));
        if (ctx == NULL || pipe(d->pipe_fds) != 0) {
            free(ctx);
            return NULL;
        }
        ctx->device = device;
        ctx->async_fd = d->pipe_fds[0];
        d->opened++;
        return ctx;
    }
    return NULL;
}

/* Both ends are reset to -1, so events pushed after close fail. */
int ibv_close_device(struct ibv_context *ctx)
{
    struct fake_device *d = fake_of(ctx);
    if (d != NULL) {
        close(d->pipe_fds[0]);
        close(d->pipe_fds[1]);
        d->pipe_fds[0] = d->pipe_fds[1] = -1;
    }
    free(ctx);
    return 0;
}

int ibv_query_device(struct ibv_context *ctx, struct ibv_device_attr *attr)
{
    memset(attr, 0, sizeof(*attr));
    /* Each device has exactly one port, which matches the single port that ibv_query_port accepts. */
    attr->phys_port_cnt = 1;
    return 0;
}

/* The old exported form: fills only the shorter compatibility record. */
int ibv_query_port(struct ibv_context *ctx, uint8_t port, struct _compat_ibv_port_attr *compat)
{
    struct fake_device *d = fake_of(ctx);
    /* Only port 1 exists. */
    if (d == NULL || port != 1) {
        return -1;
    }
    /* Only state and gid_tbl_len are written; every other field keeps whatever the caller put
       there. */
    struct ibv_port_attr *attr = (struct ibv_port_attr *)compat;
    attr->state = (enum ibv_port_state)d->state;
    attr->gid_tbl_len = FAKE_GID_TABLE;
    return 0;
}

int ibv_query_gid(struct ibv_context *ctx, uint8_t port, int index, union ibv_gid *gid)
{
    struct fake_device *d = fake_of(ctx);
    if (d == NULL) {
        return -1;
    }
    /* The port argument is ignored. With valid_gids 2, index 0 ends in byte 1, index 1 ends in
       byte 2, and index 2 and above stay all zero. */
    memset(gid, 0, sizeof(*gid));
    if (index < d->valid_gids) {
        gid->raw[15] = (uint8_t)(index + 1);
    }
    return 0;
}

int ibv_get_async_event(struct ibv_context *ctx, struct ibv_async_event *event)
{
    struct fake_event raw;
    /* A read that returns less than a whole record gives -1, for example after the device is
       closed. */
    if (read(ctx->async_fd, &raw, sizeof(raw)) != (ssize_t)sizeof(raw)) {
        return -1;
    }
    memset(event, 0, sizeof(*event));
    event->event_type = (enum ibv_event_type)raw.type;
    event->element.port_num = raw.port;
    return 0;
}

/* Nothing is held per event, so there is nothing to release. */
void ibv_ack_async_event(struct ibv_async_event *event)
{
    (void)event;
}

/* Test controls. */
int fake_ibv_open_count(const char *name)
{
    /* Loads the spec so that counts can be asked for before any device list is fetched; an unknown
       name gives -1. */
    fake_load();
    for (int i = 0; i < g_count; ++i) {
        if (strcmp(g_devices[i].dev.name, name) == 0) {
            return g_devices[i].opened;
        }
    }
    return -1;
}

/* This does not load the spec, so it fails before the list has been fetched, and also for an
   unknown or unopened device. */
int fake_ibv_push_event(const char *name, int type, int port)
{
    for (int i = 0; i < g_count; ++i) {
        if (strcmp(g_devices[i].dev.name, name) == 0 && g_devices[i].pipe_fds[1] >= 0) {
            struct fake_event raw = {type, port};
            return write(g_devices[i].pipe_fds[1], &raw, sizeof(raw)) == (ssize_t)sizeof(raw) ? 0 : -1;
        }
    }
    return -1;
}

/* Takes effect on later ibv_query_gid calls. An unknown name, or a call before the spec is loaded,
   changes nothing. */
void fake_ibv_set_valid_gids(const char *name, int gids)
{
    for (int i = 0; i < g_count; ++i) {
        if (strcmp(g_devices[i].dev.name, name) == 0) {
            g_devices[i].valid_gids = gids;
        }
    }
}
