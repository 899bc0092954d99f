module org.example.hello {
    requires org.jalt;
}
