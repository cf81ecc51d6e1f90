// System calls that the kernel also makes on its own behalf.
#pragma once

#include <ulvek/compiler.h>
#include <ulvek/types.h>

struct rusage;

extern "C" {
__must_check long sys_open(const char* filename, int flags, int mode);
long sys_dup(unsigned int fildes);
// Writes every file system back (the forced power-off).
long sys_sync();
__must_check long sys_access(const char* filename, int mode);

// File calls the kernel makes itself (the initramfs unpacker, start-up):
// user pointers, so call them under set_fs(KERNEL_DS) with kernel buffers.
long sys_close(unsigned int fd);
long sys_read(unsigned int fd, char* buf, size_t count);
long sys_write(unsigned int fd, const char* buf, size_t count);
long sys_lseek(unsigned int fd, long offset, unsigned int whence);
long sys_mkdir(const char* pathname, u16 mode);
long sys_mknod(const char* filename, u16 mode, unsigned dev);
long sys_symlink(const char* oldname, const char* newname);
long sys_link(const char* oldname, const char* newname);
long sys_unlink(const char* pathname);
long sys_rmdir(const char* pathname);
long sys_chmod(const char* filename, u16 mode);
long sys_fchmod(unsigned int fd, u16 mode);
long sys_chown(const char* filename, u32 user, u32 group);
long sys_lchown(const char* filename, u32 user, u32 group);
long sys_fchown(unsigned int fd, u32 user, u32 group);
long sys_ftruncate(unsigned int fd, unsigned long length);
long sys_chdir(const char* filename);
long sys_chroot(const char* filename);
long sys_dup2(unsigned int oldfd, unsigned int newfd);
long sys_mount(const char* dev_name, const char* dir_name, const char* type, unsigned long flags, const void* data);
long sys_umount(const char* name, int flags);
long sys_utimensat(int dfd, const char* filename, const struct timespec* utimes, int flags);
__must_check long sys_wait4(int upid, int* stat_addr, int options, rusage* ru);
}
