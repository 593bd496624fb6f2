/* Connects, asks for the user's aircraft's altitude and callsign every
 * simulation frame and prints a few records; every error is reported with
 * the library's message.
 *
 *     print_altitude [COUNT]      (default 5) */
#include <simwire/simwire.h>

#include <stdio.h>
#include <stdlib.h>

/* Returns 1 so that a caller can print the error and set the exit status in one statement. */
static int report(const char* what, simwire_result result) {
    fprintf(stderr, "%s: %s: %s\n", what, simwire_result_name(result), simwire_last_error_text());
    return 1;
}

int main(int argc, char** argv) {
    /* atoi gives 0 for text that is not a number; with a count of 0 or less the program still
       connects and makes its request, then prints no records and exits with 0. */
    const int count = argc > 1 ? atoi(argv[1]) : 5;
    /* These start at NULL because a jump to done can come before the data set or the request is
       made, and the frees there read all three. */
    simwire_client* client = NULL;
    simwire_data_set* set = NULL;
    simwire_request* request = NULL;
    simwire_connect_options options;
    simwire_result result;
    int printed = 0;
    int status = 0;

    simwire_connect_options_init(&options);
    options.timeout_ms = 10000;
    result = simwire_connect("print altitude", &options, &client);
    if (result != SIMWIRE_OK)
        return report("connect", result);

    {
        /* name, unit (NULL: none), field (NULL: derived), type */
        const simwire_datum datums[] = {
            {"ALTITUDE", "feet", NULL, SIMWIRE_DATA_TYPE_FLOAT64, 0},
            {"CALLSIGN", NULL, NULL, SIMWIRE_DATA_TYPE_STRING32, 0},
        };
        /* The 2 must match the rows above, whose order sets the indexes: altitude is read as 0
           below. */
        result = simwire_client_data_set(client, datums, 2, &set);
    }
    /* Skipped when the data set failed, so the check below reports the first failure of either
       step. */
    if (result == SIMWIRE_OK)
        result = simwire_client_request(client, set, 0, SIMWIRE_PERIOD_SIM_FRAME, 0, &request);
    if (result != SIMWIRE_OK) {
        status = report("request", result);
        goto done;
    }

    while (printed < count) {
        simwire_item* item = NULL;
        int32_t kind = 0;
        result = simwire_client_receive(client, 10000, &item);
        if (result != SIMWIRE_OK) {
            status = report("receive", result);
            goto done;
        }
        simwire_item_kind(item, &kind);
        if (kind == SIMWIRE_ITEM_OPENED) {
            simwire_opened opened;
            simwire_item_opened(item, &opened);
            printf("connected to %.*s\n", (int)opened.application_name_length,
                   opened.application_name);
        } else if (kind == SIMWIRE_ITEM_DATA) {
            double feet = 0;
            /* 32 characters and the terminator. */
            char callsign[33];
            size_t index = 0;
            /* By index, or by name through simwire_item_find. */
            result = simwire_item_double(item, 0, &feet);
            /* Each step runs only if the one before succeeded, so index is set before it is used. */
            if (result == SIMWIRE_OK)
                result = simwire_item_find(item, "callsign", &index);
            if (result == SIMWIRE_OK)
                result = simwire_item_copy_text(item, index, callsign, sizeof callsign, NULL);
            if (result != SIMWIRE_OK) {
                /* The jump skips the free at the end of the loop body, so the item is released
                   here. */
                simwire_item_free(item);
                status = report("read", result);
                goto done;
            }
            printf("%s: altitude %.1f ft\n", callsign, feet);
            /* Only data items count towards the total; the opened item does not. */
            ++printed;
        }
        simwire_item_free(item);
    }

/* Success and failure both end here, releasing in reverse order of creation. */
done:
    simwire_request_free(request);
    simwire_data_set_free(set);
    simwire_client_free(client);
    return status;
}
