// The untyped container, string and address entry points are the library's
// interface: programs built elsewhere call them in libqcore, so each one must
// be a symbol of the library itself, also where the header keeps an inline
// copy for speed.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include "core/list.h"
#include "core/tree.h"

namespace {

// Where `name` resolves in the library's own scope, or null when the library
// does not define it.
const char* definingObject(const char* name) {
  void* lib = dlopen("libqcore.so", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return nullptr;
  void* sym = dlsym(lib, name);
  Dl_info info;
  const char* file = (sym && dladdr(sym, &info)) ? info.dli_fname : nullptr;
  dlclose(lib);
  return file;
}

TEST(LibraryExports, ContainerAndTextEntryPointsAreInTheLibrary) {
  // Keep the test linked against the library even if nothing else here is.
  list_base keep;
  EXPECT_EQ(0u, keep.count_nodes());
  const char* names[] = {
      "_ZN18tree_iterator_base4incrEv",                             // tree_iterator_base::incr
      "_ZN18tree_iterator_base4decrEv",                             // tree_iterator_base::decr
      "_ZN9tree_base13insert_uniqueEPvPFP14tree_node_baseS0_E",     // tree_base::insert_unique
      "_ZN9tree_base12insert_equalEPvPFP14tree_node_baseS0_E",      // tree_base::insert_equal
      "_ZN9tree_base5eraseE18tree_iterator_basePFvP14tree_node_baseE",  // tree_base::erase
      "_ZN9tree_base5clearEPFvP14tree_node_baseE",                  // tree_base::clear
      "_ZNK9tree_base11upper_boundEPv",                             // tree_base::upper_bound
      "_ZN9list_base4linkEP14list_node_baseS1_",                    // list_base::link
      "_ZN9list_base6unlinkEP14list_node_base",                     // list_base::unlink
      "_ZNK9list_base11count_nodesEv",                              // list_base::count_nodes
      "_ZN11vector_base10insert_rawEPcjj",                          // vector_base::insert_raw
      "_ZN11vector_base9erase_rawEPcS0_",                           // vector_base::erase_raw
      "_ZN11vector_base11reserve_rawEjj",                           // vector_base::reserve_raw
      "_ZN11vector_base8swap_rawERS_",                              // vector_base::swap_raw
      "_ZN6vectorIhE6insertIPKhvEEPhS3_T_S5_",                      // vector<unsigned char>::insert
      "_ZN11secmap_node6unlinkEv",                                  // secmap_node::unlink
      "_ZN12sectree_base13insert_uniqueEPFbP14tree_node_baseS1_ES1_",  // sectree_base::insert_unique
      "_ZN12sectree_base12insert_equalEPFbP14tree_node_baseS1_ES1_",   // sectree_base::insert_equal
      "_ZNK12sectree_base11upper_boundEPFbP14tree_node_baseS1_ES1_",  // sectree_base::upper_bound
      "_ZN12sectree_base5clearEv",                                  // sectree_base::clear
      "_ZN12seclist_base5clearEv",                                  // seclist_base::clear
      "_Z10next_split11string_viewS_RS_",                           // next_split
      "_Z18__search_substringPKcS0_S0_S0_",                         // __search_substring
  };
  for (const char* name : names) {
    const char* file = definingObject(name);
    EXPECT_TRUE(file && strstr(file, "libqcore")) << name << " resolves in " << (file ? file : "nothing");
  }
}

}  // namespace
