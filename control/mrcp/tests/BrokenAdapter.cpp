// An adapter library that cannot be loaded: it needs a symbol that no
// library provides (built as lib_mrcp_adapter_broken.so).
extern "C" void vesk_adapter_support_that_does_not_exist();

extern "C" __attribute__((visibility("default"))) void* CreateObject(void*) {
    vesk_adapter_support_that_does_not_exist();
    return nullptr;
}
