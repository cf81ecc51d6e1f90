// Memory sections: which 64 MiB stretches of the physical address space
// hold memory. The page descriptors of the present sections arrive with
// the page allocator; until then the section map answers "is there memory
// here" for the start-up code.
#include <ulvek/bootmem.h>
#include <ulvek/mm.h>

namespace {

constexpr unsigned kSectionShift = 26 - PAGE_SHIFT;  // frames per section, as a shift
constexpr unsigned kSections = 0x50000 >> kSectionShift;  // up to the low-memory limit

constinit bool section_present[kSections];

}  // namespace

void memory_present(int, unsigned long start_pfn, unsigned long end_pfn) {
    for (unsigned long s = start_pfn >> kSectionShift;
         s < kSections && (s << kSectionShift) < end_pfn; ++s)
        section_present[s] = true;
}

bool pfn_section_present(unsigned long pfn) {
    unsigned long s = pfn >> kSectionShift;
    return s < kSections && section_present[s];
}

void sparse_init() {}
