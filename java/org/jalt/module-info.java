/**
 * jalt for Java: one-to-many message delivery over IP multicast. The module
 * exports the package {@link org.jalt}; its native code, {@code libjaltjava}
 * (over {@code libjalt}), must be on {@code java.library.path}.
 */
module org.jalt {
    exports org.jalt;
}
