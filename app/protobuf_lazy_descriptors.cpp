// protobuf's generated code adds each schema it was compiled from (ours and protobuf's own) to the
// pool of descriptors when the program starts, parsing it whole: two thirds of a start-up's work,
// and most commands read no option record. pgmrun is linked with the runner that does this wrapped
// in the one below, which does nothing: the first use of a record's descriptor (every parse
// of one goes through it) adds its schema then, as protobuf does for a schema not added yet.
namespace google::protobuf::internal {
struct DescriptorTable;
}

extern "C" void __wrap__ZN6google8protobuf8internal20AddDescriptorsRunnerC1EPKNS1_15DescriptorTableE(
    void* /*runner*/, const google::protobuf::internal::DescriptorTable* /*table*/)
{
}
