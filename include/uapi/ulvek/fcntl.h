// File-open flags and access modes that user space passes to open(2) and
// access(2) (o32 numbering).
#pragma once

#define O_RDONLY 0
#define O_WRONLY 1
#define O_RDWR 2

#define F_OK 0  // the file exists
#define X_OK 1
#define W_OK 2
#define R_OK 4
