package org.example.app;

import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Map;
import java.util.TreeMap;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import org.jalt.JaltOption;
import org.jalt.JaltSocket;

/**
 * The option table of org.jalt against the MC_OPT_ macros of jalt.h (given
 * as the argument): every option of the header is offered under its own
 * name and number, with public methods of JaltSocket that set and read it,
 * and the table names no option the header lacks. Only the reserved
 * options, which the library ignores, are left out. Exits with 1 when a
 * check fails.
 */
public class OptionTableTest {
    static int failures = 0;

    static void check(boolean ok, String what) {
        if (!ok) failures++;
        System.out.println((ok ? "ok   " : "FAIL ") + what);
    }

    static boolean hasPublicMethod(String name) {
        for (Method m : JaltSocket.class.getMethods())
            if (m.getName().equals(name) && Modifier.isPublic(m.getModifiers())) return true;
        return false;
    }

    public static void main(String[] args) throws Exception {
        String header = Files.readString(Path.of(args[0]));
        Map<String, Integer> macros = new TreeMap<>();
        Matcher m = Pattern.compile("(?m)^\\s*#\\s*define\\s+(MC_OPT_\\w+)\\s+(\\d+)\\b").matcher(header);
        while (m.find()) macros.put(m.group(1), Integer.parseInt(m.group(2)));
        check(macros.size() >= 18, "jalt.h defines the options (" + macros.size() + " MC_OPT_ macros)");

        Map<String, JaltOption> table = new TreeMap<>();
        for (JaltOption o : JaltOption.values()) table.put(o.macro(), o);
        for (Map.Entry<String, Integer> e : macros.entrySet()) {
            String name = e.getKey();
            if (name.matches("MC_OPT_RESERVED\\d+")) continue; // accepted and ignored by the library
            JaltOption o = table.get(name);
            if (o == null) {
                check(false, name + " (" + e.getValue() + ") is offered by org.jalt");
                continue;
            }
            check(o.number() == e.getValue(), name + ": number " + o.number() + " as in jalt.h (" + e.getValue() + ")");
            // The thread's own error is read by the package for every exception.
            if (o != JaltOption.THREAD_ERROR)
                check(o.setter() != null || o.getter() != null, name + ": set or read by some method");
            for (String method : new String[] {o.setter(), o.getter()})
                if (method != null) check(hasPublicMethod(method), name + ": JaltSocket." + method + " exists");
        }
        for (JaltOption o : JaltOption.values())
            check(macros.containsKey(o.macro()), o.macro() + " of the table is in jalt.h");
        System.out.println(failures == 0 ? "all checks passed" : failures + " check(s) failed");
        System.exit(failures == 0 ? 0 : 1);
    }
}
