/* Marks the names libmemweave exports; everything else of the fabric stays
 * hidden inside the image that carries it. */
#ifndef MF_EXPORT_H
#define MF_EXPORT_H

#define MF_API __attribute__((visibility("default")))

#endif
