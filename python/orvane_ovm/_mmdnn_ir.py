"""The message classes of the MMdnn IR schema (GraphDef, NodeDef, ...), built at run
time from the schema the reader itself is compiled with, so there is one schema."""

import types


def build(serialized_file):
    """A module holding one message class per message of the serialized
    FileDescriptorProto `serialized_file`."""
    from google.protobuf import descriptor_pb2, descriptor_pool, message_factory

    proto = descriptor_pb2.FileDescriptorProto.FromString(serialized_file)
    pool = descriptor_pool.DescriptorPool()
    pool.Add(proto)
    file = pool.FindFileByName(proto.name)
    module = types.ModuleType("graph_mmdnn", "The MMdnn IR schema's messages.")
    module.DESCRIPTOR = file
    # GetMessageClass is the newer protobuf's spelling of the factory's GetPrototype.
    make = getattr(message_factory, "GetMessageClass", None) or message_factory.MessageFactory(pool).GetPrototype
    for name, message in file.message_types_by_name.items():
        setattr(module, name, make(message))
    return module
